#!/usr/bin/env bash
# Finding each other through a rendezvous broker, with mDNS off: `pylon-peer broker` runs on
# loopback, a `pylon-peer serve` shows a code, and `pylon-peer connect` pairs with it by
# the code alone; then the paired devices find each other again through the broker after
# one restarts on a new port. Runs in a network namespace of its own whose loopback also
# carries two public-looking addresses, so the nodes have something worth reporting and
# nothing can leave the machine. Usage: broker_netns_test.sh BUILD_DIR.
set -uo pipefail
source "$(dirname "$0")/../netns/own_netns.sh" broker "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
PEER=$BUILD/pylon-peer
WORK=$(mktemp -d "${TMPDIR:-/tmp}/broker.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "broker: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*/pylon-linux.log; do
    [[ -s $f ]] && { echo "--- $f:" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
source "$(dirname "$0")/../support/waitfor.sh"

ip addr add 11.22.33.1/32 dev lo
ip addr add 11.22.33.2/32 dev lo
CODE=7K3M-Q9XW-TR2A

"$PEER" broker --listen 127.0.0.1:0 --ttl 30 >"$WORK/broker.out" 2>"$WORK/broker.err" &
PIDS+=($!)
waitfor "$WORK/broker.out" '"url"' || fail "broker did not start"
export PYLON_RENDEZVOUS_URL=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$WORK/broker.out")
export PYLON_DEBUG=1

# serve B --listen MA: the device showing the code (answering as the main app does); its
# console reads the fifo that fd 3 writes.
mkfifo "$WORK/b.in"
serveB() {
  "$PEER" serve --state "$WORK/b" --code "$CODE" --open-pairing --no-mdns --listen "$1" \
    --product orvella --name Studio <"$WORK/b.in" >>"$WORK/b.out" 2>>"$WORK/b.err" &
  B=$!
  PIDS+=($B)
  exec 3>"$WORK/b.in"
}
serveB /ip4/11.22.33.2/tcp/0
waitfor "$WORK/b.out" '"peerId"' || fail "serve did not start"
BID=$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/b.out")
waitfor "$WORK/b/pylon-linux.log" "rendezvous: publishing 1 addrs (1 direct, 0 relayed)" ||
  fail "serve did not report to the broker"

# Pairing by the code alone: no sighting, no mDNS, no DHT.
T0=$(date +%s.%N)
"$PEER" connect "$CODE" --state "$WORK/a" --no-mdns --listen /ip4/11.22.33.1/tcp/0 --timeout 15 \
  >"$WORK/connect.out" 2>"$WORK/connect.err" || fail "connect by code failed"
T1=$(date +%s.%N)
grep -qF "\"ok\":true,\"peer\":\"$BID\"" "$WORK/connect.out" || fail "paired with the wrong device"
grep -qF "connect-by-code: rendezvous broker found" "$WORK/connect.err" || fail "not found through the broker"
AID=$(sed -n 's/.*"self":"\([^"]*\)".*/\1/p' "$WORK/connect.out")
# Paired over the internet: B holds the pairing until its user confirms the code.
waitfor "$WORK/b.out" "\"event\":\"pending\",\"peer\":\"$AID\"" || fail "B did not hold the pairing"
echo "confirm $AID" >&3
waitfor "$WORK/b.out" "\"event\":\"paired\",\"peer\":\"$AID\"" || fail "B did not pair"
echo "broker: paired by code through the broker in $(awk "BEGIN{printf \"%.2f\", $T1 - $T0}") s"

# A serves too and finds B through the broker alone.
serveA() {
  "$PEER" serve --state "$WORK/a" --no-mdns --listen /ip4/11.22.33.1/tcp/0 </dev/null \
    >"$WORK/a.out" 2>"$WORK/a.err" &
  A=$!
  PIDS+=($A)
}
serveA
waitfor "$WORK/a.out" "\"event\":\"connection\",\"peer\":\"$BID\",\"connected\":true" 20 ||
  fail "A did not connect to B through the broker"

# Both stop; B comes back on a port it did not have before, then A. The broker's entries are
# the only place either can learn the other's address from.
OLD=$(grep -o '11\.22\.33\.2/tcp/[0-9]*' "$WORK/b.out" | head -n 1)
exec 3>&-
kill "$A" "$B"
wait "$A" "$B" 2>/dev/null
: >"$WORK/b.out"
serveB /ip4/11.22.33.2/tcp/0
waitfor "$WORK/b.out" '"peerId"' || fail "B did not restart"
NEW=$(grep -o '11\.22\.33\.2/tcp/[0-9]*' "$WORK/b.out" | head -n 1)
[[ $NEW != "$OLD" ]] || fail "B got its old port again"
waitfor "$WORK/b/pylon-linux.log" "reconnect: internet dial peer=${AID: -8} via broker:1" 10 ||
  fail "B did not try A's old address from the broker"
mv "$WORK/a/pylon-linux.log" "$WORK/a-before.log"
serveA
waitfor "$WORK/a.out" "\"event\":\"connection\",\"peer\":\"$BID\",\"connected\":true" 30 ||
  fail "A and B did not find each other again"
# Nearly always A's first pass wins: it reads B's new address from the broker and dials it.
# B's next pass, a few seconds later, may win instead, reading A's new address there.
if grep -qF "reconnect: internet dial peer=${BID: -8} via broker:1" "$WORK/a/pylon-linux.log" &&
  grep -qF "CONNECTED via /ip4/$NEW" "$WORK/a/pylon-linux.log"; then
  echo "broker: A found B's new address /ip4/$NEW through the broker"
elif grep -F "reconnect: internet dial peer=${AID: -8} via broker:1" "$WORK/b/pylon-linux.log" |
  grep -qF "CONNECTED"; then
  echo "broker: B found A's new address through the broker"
else
  fail "the reconnect did not come through the broker"
fi
echo "broker: ok"
