#!/usr/bin/env bash
# mDNS traffic at rest: the packets per minute each node sends while idle on a private link
# (tests/netns/bed.sh), two of our nodes (mdns-probe, default query interval) against two
# stock js-libp2p peers with @libp2p/mdns (their default interval) in the same bed, measured
# one pair after the other over the same stretch. Packets are counted as each node's own
# interface sends them (tcpdump -Q out), after the start burst has passed.
#
#   bench/mdns_idle.sh BUILD_DIR [SECONDS]    (default 120)
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [SECONDS]}")
SECS=${2:-120}
ROOT=$(realpath "$(dirname "$0")/..")
SETTLE=5  # past our start burst (queries at 0, 1 and 3 s)
source "$ROOT/tests/netns/bed.sh"

if ! bed_available; then
  echo "mdns_idle: skipped (network namespaces cannot be created here)"
  exit 0
fi
command -v tcpdump >/dev/null || { echo "mdns_idle: skipped (needs tcpdump: scripts/install-deps.sh --bench)"; exit 0; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mdns-idle.XXXXXX")
bed_up 2 || exit 1
trap 'bed_cleanup; rm -rf "$WORK"' EXIT

# run NAME CMD-FOR-HOST-1 -- CMD-FOR-HOST-2: starts both, counts what each sends over SECS
# after SETTLE seconds, then stops them; prints "packets bytes" per minute per node.
measure() {
  local name=$1 n pids=()
  shift
  local -a cmd1=() cmd2=()
  while [[ $1 != -- ]]; do cmd1+=("$1"); shift; done
  shift
  cmd2=("$@")
  bed_spawn 1 "$WORK/$name-1.out" "${cmd1[@]}"; pids+=("$BED_LAST_PID")
  bed_spawn 2 "$WORK/$name-2.out" "${cmd2[@]}"; pids+=("$BED_LAST_PID")
  sleep "$SETTLE"
  for n in 1 2; do
    bed_spawn "$n" "$WORK/$name-$n.cap" tcpdump -i eth0 -Q out -n -l udp port 5353; pids+=("$BED_LAST_PID")
  done
  sleep "$SECS"
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  cat "$WORK/$name-1.cap" "$WORK/$name-2.cap" | awk -v s="$SECS" '
    / IP6? / { p++; if (match($0, /\(([0-9]+)\)$/)) b += substr($0, RSTART + 1, RLENGTH - 2) }
    END { printf "%.1f %.0f\n", p / 2 * 60 / s, b / 2 * 60 / s }'
}

read -r ours ours_bytes < <(measure ours \
  "$BUILD/mdns-probe" --service orvella-pylon --seed-byte 1 --addr "/ip4/$(bed_ip4 1)/tcp/4001" \
  --addr "/ip6/$(bed_ip6 1)/tcp/4001" --seconds $((SECS + 60)) -- \
  "$BUILD/mdns-probe" --service orvella-pylon --seed-byte 2 --addr "/ip4/$(bed_ip4 2)/tcp/4001" \
  --addr "/ip6/$(bed_ip6 2)/tcp/4001" --seconds $((SECS + 60)))
echo "ours: $ours packets ($ours_bytes bytes of DNS) per minute per node, IPv4 and IPv6, over ${SECS} s idle"

if [[ -d $ROOT/tests/interop/node_modules ]]; then
  js=("node" "$ROOT/tests/interop/mdns_peer.mjs" --tag orvella-pylon --seconds $((SECS + 60)))
  read -r ref ref_bytes < <(measure js "${js[@]}" -- "${js[@]}")
  echo "js-libp2p @libp2p/mdns: $ref packets ($ref_bytes bytes of DNS) per minute per node, IPv4 only"
  awk -v a="$ours" -v b="$ref" 'BEGIN { if (b > 0) printf "ratio ours / js-libp2p: %.2f\n", a / b }'
else
  echo "js-libp2p reference skipped (tests/interop/node_modules missing: make interop installs it)"
fi
