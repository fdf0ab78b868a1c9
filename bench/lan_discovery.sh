#!/usr/bin/env bash
# Found and kept on a local network, timed on a private link of namespaces
# (tests/netns/bed.sh):
#  - discovery: from our node's start (pylon-peer serve) to a stock js-libp2p peer with mDNS
#    seeing it, against the same for two js-libp2p peers finding each other in the same bed;
#  - pairing: from the main app (js) seeing the device to the pairing by code being done;
#  - recovery: from an address change of our node's host to the paired app being connected
#    again, RUNS times (goal: under 10 s), median and worst.
#
#   bench/lan_discovery.sh BUILD_DIR [RUNS]    (default 10)
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
RUNS=${2:-10}
ROOT=$(realpath "$(dirname "$0")/..")
INTEROP=$ROOT/tests/interop
CODE=ABCD-EFGH-JKMN
source "$ROOT/tests/netns/bed.sh"

if ! bed_available; then
  echo "lan_discovery: skipped (network namespaces cannot be created here)"
  exit 0
fi
[[ -d $INTEROP/node_modules ]] || { echo "lan_discovery: skipped (run make interop first)"; exit 0; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lan-discovery.XXXXXX")
bed_up 3 || exit 1
trap 'bed_cleanup; rm -rf "$WORK"' EXIT

now_ms() { date +%s%3N; }
# field FILE PATTERN KEY: the number KEY of the first line matching PATTERN.
field() { grep -m1 -- "$2" "$1" 2>/dev/null | grep -o "\"$3\":[0-9]*" | cut -d: -f2; }
waitline() {
  local deadline=$((SECONDS + ${3:-30}))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# Reference: js peer A waits; js peer B starts; time until A reports B.
bed_spawn 3 "$WORK/jsA.log" node "$INTEROP/mdns_peer.mjs" --seed 0a --seconds 60
waitline "$WORK/jsA.log" '"self"' 20 || { echo "lan_discovery: js peer did not start"; exit 1; }
t0=$(now_ms)
bed_spawn 2 "$WORK/jsB.log" node "$INTEROP/mdns_peer.mjs" --seed 0b --seconds 60
B_ID=$(until grep -q '"self"' "$WORK/jsB.log" 2>/dev/null; do sleep 0.05; done; grep -m1 -o '"self":"[^"]*"' "$WORK/jsB.log" | cut -d'"' -f4)
waitline "$WORK/jsA.log" "\"peer\":\"$B_ID\"" 60 || { echo "lan_discovery: js peers never met"; exit 1; }
ref_ms=$(( $(field "$WORK/jsA.log" "\"peer\":\"$B_ID\"" at) - t0 ))
bed_cleanup_pids() { for p in "${BED_PIDS[@]}"; do kill "$p" 2>/dev/null; done; BED_PIDS=(); }
bed_cleanup_pids
sleep 1

# Ours: the main app (js) waits; serve starts; time until the app sees it, then pairs.
bed_spawn 2 "$WORK/app.log" node "$INTEROP/mdns_mainapp.mjs" --seed 07 --code "$CODE" --seconds 600
waitline "$WORK/app.log" '"self"' 20 || { echo "lan_discovery: the app did not start"; exit 1; }
t0=$(now_ms)
PYLON_DEBUG=1 bed_spawn 1 "$WORK/serve.log" "$BUILD/pylon-peer" serve --state "$WORK/serve" \
  --code "$CODE" --open-pairing --local-only --listen /ip4/0.0.0.0/tcp/0 </dev/null
waitline "$WORK/app.log" '"paired"' 60 || { echo "lan_discovery: no pairing"; exit 1; }
ours_ms=$(( $(field "$WORK/app.log" '"found"' at) - t0 ))
pair_ms=$(( $(field "$WORK/app.log" '"paired"' at) - $(field "$WORK/app.log" '"found"' at) ))
echo "discovery: our node seen by js-libp2p ${ours_ms} ms after start; two js-libp2p peers ${ref_ms} ms; ratio $(awk -v a="$ours_ms" -v b="$ref_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
echo "pairing by code once seen: ${pair_ms} ms"

LOG=$WORK/serve/pylon-linux.log
waitline "$LOG" "conn: CONNECTED " 10
times=()
addr=1
for ((i = 1; i <= RUNS; i++)); do
  addr=$((addr == 1 ? 21 : 1))
  before=$(count "$LOG" "conn: CONNECTED ")
  t0=$(now_ms)
  bed_set_addr 1 "$addr"
  deadline=$((SECONDS + 30))
  until (($(count "$LOG" "conn: CONNECTED ") > before)); do
    ((SECONDS < deadline)) || break
    sleep 0.02
  done
  times+=($(( $(now_ms) - t0 )))
  sleep 1
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(( (RUNS + 1) / 2 ))p" <<<"$sorted")
worst=$(tail -n 1 <<<"$sorted")
echo "recovery after an address change (${RUNS} runs): median ${median} ms, worst ${worst} ms; goal 10000 ms, ratio $(awk -v a="$worst" 'BEGIN { printf "%.2f", a / 10000 }')"
echo "  runs: ${times[*]}"
