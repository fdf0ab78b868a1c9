#!/usr/bin/env bash
# Pairing by code across two NATs, with no mDNS and no sighting: device A, alone behind a
# port-restricted router, shows its code (answering as the main app does); device B, behind a
# symmetric router, pairs with it by the code alone, first finding it through the rendezvous
# broker on the public segment (its DHT knows no peer), then, with a fresh identity, through
# the DHT alone (broker off). Neither device is dialable: the connection goes through the own
# relay on the public segment, so A holds each pairing until its user confirms the six-digit
# code, which must be the one both devices compute. Usage: internet_pair_test.sh BUILD_DIR.
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ipair.XXXXXX")
IBED_NAME="internet pair"
source "$(dirname "$0")/../netns/internet_bed.sh"
natbed_available || { echo "internet pair: needs root, network namespaces and nft; skipped"; exit 0; }
trap 'natbed_cleanup; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$WORK"' EXIT
CODE=4HX7-PQ2M-ZK9T

ibed_up
ibed_device a home port-restricted 20
ibed_device b office symmetric 30
BOOT=()
for m in "${DHT_BOOT[@]}"; do BOOT+=(--dht-bootstrap "$m"); done
((${#BOOT[@]})) || BOOT=(--no-dht)

mkfifo "$WORK/a.in"
IBED_STDIN=$WORK/a.in ibed_peer a a serve --state "$WORK/a" --code "$CODE" --open-pairing \
  --no-mdns --listen /ip4/192.168.20.2/tcp/0 --product orvella --name Studio "${BOOT[@]}"
exec 3>"$WORK/a.in"
waitfor "$WORK/a.out" '"peerId"' || ibed_fail "A did not start"
AID=$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/a.out")
# The relay client reserves after its boot delay (15 s), and the broker gets the circuit at
# once, not at the next report 45 s after the start.
waitfor "$WORK/a/pylon-linux.log" "rendezvous: publishing 1 addrs (0 direct, 1 relayed)" 30 ||
  ibed_fail "A did not report its relay circuit to the broker"

# pair_from STATE HOW FLAGS...: B pairs by the code; A holds the pairing, shows the code both
# compute, and pins B when its user confirms.
pair_from() {
  local state=$1 how=$2
  shift 2
  local t0 t1 bid want
  t0=$(date +%s.%N)
  ip netns exec "$(natbed_ns b)" env PYLON_DEBUG=1 PYLON_RELAY_ADDRS="$RELAY" \
    PYLON_RENDEZVOUS_URL="$BROKER_URL" "$PEER" connect "$CODE" --state "$WORK/$state" \
    --no-mdns --listen /ip4/192.168.30.2/tcp/0 --timeout 30 "$@" \
    >"$WORK/$state.out" 2>"$WORK/$state.err" || ibed_fail "$how: connect by code failed"
  t1=$(date +%s.%N)
  grep -qF "\"ok\":true,\"peer\":\"$AID\"" "$WORK/$state.out" || ibed_fail "$how: paired with the wrong device"
  grep -qF "connect-by-code: $how found" "$WORK/$state.err" || ibed_fail "$how: not found that way"
  bid=$(sed -n 's/.*"self":"\([^"]*\)".*/\1/p' "$WORK/$state.out")
  want=$(confirm_code "$AID" "$bid")
  waitfor "$WORK/a.out" "\"event\":\"pending\",\"peer\":\"$bid\"" ||
    ibed_fail "$how: A did not hold the internet pairing"
  grep -F "\"event\":\"pending\",\"peer\":\"$bid\"" "$WORK/a.out" | grep -qF "\"confirm\":\"$want\"" ||
    ibed_fail "$how: A shows another confirmation code than $want"
  grep -qF "\"event\":\"paired\",\"peer\":\"$bid\"" "$WORK/a.out" &&
    ibed_fail "$how: A trusted B before its user confirmed"
  echo "confirm $bid" >&3
  waitfor "$WORK/a.out" "\"event\":\"paired\",\"peer\":\"$bid\"" || ibed_fail "$how: A did not pin B"
  grep -qF "Tunnel Code confirmed by the user" "$WORK/a/pylon-linux.log" ||
    ibed_fail "$how: no confirmation line in A's log"
  echo "internet pair: paired through the $how in $(awk "BEGIN{printf \"%.2f\", $t1 - $t0}") s," \
    "confirmed with $want"
}

pair_from b1 "rendezvous broker" --no-dht
if ((${#DHT_BOOT[@]})); then
  # A completed pairing closes the window; opening it again advertises the code once more.
  provided() { grep -c "advert: code record provided" "$WORK/a/pylon-linux.log"; }
  before=$(provided)
  echo "open-pairing" >&3
  for _ in $(seq 200); do (($(provided) > before)) && break; sleep 0.1; done
  (($(provided) > before)) || ibed_fail "A did not provide its code record again"
  pair_from b2 "DHT" --no-broker --dht-bootstrap "${DHT_BOOT[-1]}"
else
  echo "internet pair: the DHT part skipped (needs node and tests/interop/node_modules)"
fi
echo "internet pair: ok"
