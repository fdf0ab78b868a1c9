#!/usr/bin/env bash
# Time from start to the AutoNAT verdict, in the NAT bed (network namespaces only): three of
# our AutoNAT servers on the public segment; a public host and a host behind a
# port-restricted router each ask them with the app's client timing (15 s boot delay). The
# goal is a verdict within 30 s of start; the ratio printed is to that goal.
#
# No js-libp2p reference runs here: its AutoNAT skips every address it counts as private,
# and it counts all the reserved documentation ranges the bed is made of (203.0.113.0/24,
# 198.51.100.0/24, 192.0.2.0/24, 198.18.0.0/15) as private, so it never asks; it also wants
# four agreeing servers from distinct /16 segments.
# Usage: bench/autonat_verdict.sh [BUILD_DIR]   (root; skips without namespaces)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build/dev}" && pwd)
PEER=$BUILD/pylon-peer
source tests/netns/nat_bed.sh
natbed_available || { echo "autonat_verdict skipped (needs root, namespaces and nft)"; exit 0; }
OUT=$(mktemp -d)
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
GOAL=30
LIMIT=60
# elapsed LOG PATTERN START: seconds from START (epoch ns) to PATTERN in LOG, or "none".
elapsed() {
  for _ in $(seq $((LIMIT * 10))); do
    if grep -q -- "$2" "$1" 2>/dev/null; then
      awk -v ns="$(($(date +%s%N) - $3))" 'BEGIN{printf "%.1f", ns/1e9}'
      return
    fi
    sleep 0.1
  done
  echo none
}

natbed_up
natbed_autonat_servers "$PEER" "$OUT" || echo "autonat_verdict: an AutoNAT server did not start in 5 s"
ASK=("${NATBED_AUTONAT_ASK[@]}")
natbed_public pubhost 30
natbed_lan home port-restricted 40
natbed_host laptop home 2

printf '%-22s %12s %8s\n' "AutoNAT verdict" "after (s)" "/goal"
for c in "pubhost Public" "laptop Private"; do
  set -- $c
  start=$(date +%s%N)
  natbed_spawn "$1" "$OUT/$1.log" "$PEER" listen --listen /ip4/0.0.0.0/tcp/4100 \
    --autonat-timing app "${ASK[@]}"
  t=$(elapsed "$OUT/$1.log" "\"value\":\"$2\"" "$start")
  r=-
  [[ $t != none ]] && r=$(awk -v a="$t" -v g="$GOAL" 'BEGIN{printf "%.2f", a/g}')
  printf '%-22s %12s %8s\n' "$1 → $2" "$t" "$r"
done
echo "goal: a verdict within ${GOAL} s of start; 'none' = no verdict within ${LIMIT} s"
