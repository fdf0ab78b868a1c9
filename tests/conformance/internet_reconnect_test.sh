#!/usr/bin/env bash
# Paired devices behind two NATs keep finding each other over the internet path alone (no
# mDNS): A behind a port-restricted router, B behind a symmetric one, an own relay and the
# rendezvous broker on the public segment. After both restart on new ports they find each
# other again through the broker and the relay; then A's machine moves to another LAN (a
# network change) and its relay reservation and the paired connection come back within a
# generous bound. Prints the measured times (bench/netchange_relay.sh takes them).
# Usage: internet_reconnect_test.sh BUILD_DIR.
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/irecon.XXXXXX")
IBED_NAME="internet reconnect"
IBED_DHT_SIZE=0
source "$(dirname "$0")/../netns/internet_bed.sh"
natbed_available || { echo "internet reconnect: needs root, network namespaces and nft; skipped"; exit 0; }
trap 'natbed_cleanup; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$WORK"' EXIT
CODE=9WQ3-TM7K-XA2R
BOUND=${RESTORE_BOUND:-40}

ibed_up
ibed_device a home port-restricted 20
ibed_device b office symmetric 30
natbed_lan cafe port-restricted 40
now() { date +%s.%N; }
since() { awk "BEGIN{printf \"%.1f\", $(now) - $1}"; }

# A: the main app's side, listening on every interface so that it follows the move.
mkfifo "$WORK/a.in"
exec 3<>"$WORK/a.in"
serveA() {
  IBED_STDIN=$WORK/a.in ibed_peer a a serve --state "$WORK/a" --code "$CODE" "$@" --no-mdns \
    --no-dht --listen /ip4/0.0.0.0/tcp/0 --product orvella --name Studio
  A=$NATBED_LAST_PID
}
serveB() {
  ibed_peer b b serve --state "$WORK/b" --no-mdns --no-dht --listen /ip4/0.0.0.0/tcp/0
  B=$NATBED_LAST_PID
}
serveA --open-pairing
waitfor "$WORK/a.out" '"peerId"' || ibed_fail "A did not start"
AID=$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/a.out")
waitfor "$WORK/a/pylon-linux.log" "relayed)" 40 || ibed_fail "A did not report a relay circuit"
ip netns exec "$(natbed_ns b)" env PYLON_RENDEZVOUS_URL="$BROKER_URL" "$PEER" connect "$CODE" \
  --state "$WORK/b" --no-mdns --no-dht --listen /ip4/0.0.0.0/tcp/0 --timeout 30 \
  >"$WORK/connect.out" 2>"$WORK/connect.err" || ibed_fail "pairing by code failed"
BID=$(sed -n 's/.*"self":"\([^"]*\)".*/\1/p' "$WORK/connect.out")
waitfor "$WORK/a.out" "\"event\":\"pending\",\"peer\":\"$BID\"" || ibed_fail "A did not hold the pairing"
echo "confirm $BID" >&3
waitfor "$WORK/a.out" "\"event\":\"paired\",\"peer\":\"$BID\"" || ibed_fail "A did not pin B"

# The watch prints a line each time the paired device comes or goes; the device is there
# when it came more often than it went since the log was emptied.
up() { grep -c "\"event\":\"connection\",\"peer\":\"$2\",\"connected\":true" "$1" 2>/dev/null; }
down() { grep -c "\"event\":\"connection\",\"peer\":\"$2\",\"connected\":false" "$1" 2>/dev/null; }
wait_up() {  # FILE PEER SECONDS
  for _ in $(seq $(($3 * 10))); do
    (($(up "$1" "$2") > $(down "$1" "$2"))) && return 0
    sleep 0.1
  done
  return 1
}

# B's pairing run has ended; A stops too, and both start again on new ports: only the broker
# tells either where the other is now.
kill "$A"
wait "$A" 2>/dev/null
: >"$WORK/a.out"
T0=$(now)
serveB
serveA
wait_up "$WORK/a.out" "$BID" "$BOUND" || ibed_fail "A did not get B back after both restarted"
wait_up "$WORK/b.out" "$AID" 10 || ibed_fail "B did not get A back after both restarted"
RESTART=$(since "$T0")
grep -hE "reconnect: internet dial peer=(${BID: -8}|${AID: -8}) via broker:1.*CONNECTED" \
  "$WORK/a/pylon-linux.log" "$WORK/b/pylon-linux.log" | grep -qF "/p2p-circuit" ||
  ibed_fail "the reconnect did not go through the broker and the relay"
echo "internet reconnect: found again after both restarted in $RESTART s"

# A moves to the cafe's LAN: its links are bound to an address it no longer has.
gone=$(down "$WORK/a.out" "$BID")
T0=$(now)
natbed_move a cafe 2
for _ in $(seq $((BOUND * 10))); do
  (($(down "$WORK/a.out" "$BID") > gone)) && break
  sleep 0.1
done
(($(down "$WORK/a.out" "$BID") > gone)) || ibed_fail "A did not notice it lost its links"
wait_up "$WORK/a.out" "$BID" "$BOUND" || ibed_fail "A did not get B back after moving"
LINK=$(since "$T0")
# The reservation: the relay takes a stranger's circuit to A (whose gater then turns the
# stranger away) instead of refusing it for want of a reservation.
reached() {
  sed -n '/netchange: addresses changed/,$p' "$WORK/a/pylon-linux.log" | grep -q "REJECT (inbound-unpinned)"
}
for _ in $(seq $((BOUND * 2))); do
  natbed_exec broker "$PEER" ping "$RELAY/p2p-circuit/p2p/$AID" --count 1 >/dev/null 2>&1
  reached && break
  sleep 0.5
done
RESERVED=$(since "$T0")
reached || ibed_fail "A's relay reservation did not come back after moving"
grep -qF "netchange: addresses changed" "$WORK/a/pylon-linux.log" || ibed_fail "A saw no network change"
echo "internet reconnect: after the move, connection back in $LINK s, circuit reachable by $RESERVED s"
echo "internet reconnect: ok"
