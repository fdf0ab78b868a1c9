#!/usr/bin/env bash
# Found and kept on a local network of namespaces (tests/netns/bed.sh), never on the
# machine's own interfaces. Host 1 runs `pylon-peer serve`; host 2 runs the main app, played
# by a stock js-libp2p peer with mDNS (tests/interop/mdns_mainapp.mjs).
#  (a) the main app finds the device without being given an address and pairs by code;
#  (b) the device restarts on the same state: it finds the paired app by mDNS and dials it;
#  (c) the device's host moves to another address: the device drops the link bound to the
#      old one and is connected again from the new one;
#  (d) the main app's link goes down at the hub and comes back: the device is connected
#      again (by the app's link surviving or by a fresh dial);
#  (e) this side finds the other by its code: `pylon-peer connect CODE` on host 1 pairs with
#      a serve on host 3 that answers as the main app, given no address, through mDNS alone.
# Prints the times it measured. Skips (exit 0) only when namespaces cannot be made.
# Usage: lan_netns_test.sh BUILD_DIR.
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
ROOT=$(realpath "$(dirname "$0")/../..")
INTEROP=$ROOT/tests/interop
CODE=ABCD-EFGH-JKMN
source "$ROOT/tests/netns/bed.sh"

if ! bed_available; then
  echo "lan_netns: skipped: network namespaces cannot be created here (needs root and ip netns)"
  exit 0
fi
bed_js_packages "$INTEROP" || exit 1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lan-netns.XXXXXX")
bed_up 3 || { echo "lan_netns: could not build the test bed" >&2; exit 1; }
trap 'bed_cleanup; rm -rf "$WORK"' EXIT

fail() {
  echo "lan_netns: $*" >&2
  for f in "$WORK"/*.log "$WORK/serve/pylon-linux.log"; do
    [[ -f $f ]] || continue
    echo "--- $(basename "$f"):" >&2
    cut -c1-300 "$f" | tail -n 25 >&2
  done
  exit 1
}
# count FILE PATTERN: how many lines match.
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# waitcount FILE PATTERN N [SECONDS]: until at least N lines match.
waitcount() {
  local deadline=$((SECONDS + ${4:-20}))
  while ((SECONDS < deadline)); do
    (($(count "$1" "$2") >= $3)) && return 0
    sleep 0.1
  done
  return 1
}
now_ms() { date +%s%3N; }

SERVE_N=0
start_serve() {
  SERVE_N=$((SERVE_N + 1))
  PYLON_DEBUG=1 bed_spawn 1 "$WORK/serve$SERVE_N.log" "$BUILD/pylon-peer" serve \
    --state "$WORK/serve" --code "$CODE" --open-pairing --local-only \
    --listen /ip4/0.0.0.0/tcp/0 </dev/null
  SERVE=$BED_LAST_PID
}

t0=$(now_ms)
start_serve
bed_spawn 2 "$WORK/app.log" node "$INTEROP/mdns_mainapp.mjs" --seed 07 --code "$CODE" --seconds 300
waitcount "$WORK/app.log" '"paired"' 1 30 || fail "(a) the main app did not find and pair with the device"
grep -q '"result":{[^}]*"OK":true' "$WORK/app.log" || grep -q '"paired"' "$WORK/app.log" || fail "(a) pairing failed"
APP_ID=$(grep -m1 -o '"self":"[^"]*"' "$WORK/app.log" | cut -d'"' -f4)
echo "lan_netns: (a) found and paired by code in $(( $(now_ms) - t0 )) ms"

# (b) The device restarts; the app does not dial it, the device dials the app.
kill -TERM "$SERVE"
waitcount "$WORK/app.log" '"disconnected"' 1 10 || fail "(b) the app never saw the device go"
t0=$(now_ms)
start_serve
waitcount "$WORK/serve/pylon-linux.log" "conn: CONNECTED    peer=.*dir=outbound" 1 20 ||
  fail "(b) the restarted device did not dial the paired app"
echo "lan_netns: (b) reconnected after a restart in $(( $(now_ms) - t0 )) ms"
grep -q "mdns: paired peer=" "$WORK/serve/pylon-linux.log" || fail "(b) no sighting-triggered dial"

# (c) The device's host moves to 10.77.0.21.
before=$(count "$WORK/serve/pylon-linux.log" "conn: CONNECTED ")
t0=$(now_ms)
bed_set_addr 1 21
waitcount "$WORK/serve/pylon-linux.log" "netchange: closed 1 link(s) bound to an address" 1 15 ||
  fail "(c) the link on the old address was not dropped"
waitcount "$WORK/serve/pylon-linux.log" "conn: CONNECTED " $((before + 1)) 20 ||
  fail "(c) no new link after the address change"
grep "conn: CONNECTED " "$WORK/serve/pylon-linux.log" | tail -n 1 | grep -q "10.77.0.2/" ||
  fail "(c) the new link is not to the app"
echo "lan_netns: (c) connected again $(( $(now_ms) - t0 )) ms after the address change"

# (d) The app's cable is pulled at the hub for 3 s.
bed_link_down 2 hub
sleep 3
bed_link_up 2 hub
t0=$(now_ms)
waitcount "$WORK/app.log" '"connected"' 1 5 || fail "(d) no link"
deadline=$((SECONDS + 30))
until (($(count "$WORK/app.log" '"connected"') > $(count "$WORK/app.log" '"disconnected"'))); do
  ((SECONDS < deadline)) || fail "(d) not connected after the link came back"
  sleep 0.2
done
echo "lan_netns: (d) connected $(( $(now_ms) - t0 )) ms after the link came back"

# (e) Connect by code, found by mDNS only.
bed_spawn 3 "$WORK/mainapp.log" "$BUILD/pylon-peer" serve --state "$WORK/mainapp" \
  --code 7K3M-Q9XW-TR2A --open-pairing --local-only --product orvella \
  --listen /ip4/0.0.0.0/tcp/0 </dev/null
waitcount "$WORK/mainapp.log" '"code"' 1 10 || fail "(e) the main-app serve did not start"
t0=$(now_ms)
bed_exec 1 "$BUILD/pylon-peer" connect 7K3M-Q9XW-TR2A --state "$WORK/outward" --local-only \
  --listen /ip4/0.0.0.0/tcp/0 --timeout 20 >"$WORK/connect.log" 2>&1 ||
  fail "(e) connect by code failed: $(head -c 400 "$WORK/connect.log")"
grep -q '"ok":true' "$WORK/connect.log" || fail "(e) connect did not pair"
echo "lan_netns: (e) paired outward by code in $(( $(now_ms) - t0 )) ms"
echo "lan_netns: ok"
