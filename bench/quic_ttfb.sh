#!/usr/bin/env bash
# Time to the first stream byte over a 50 ms round trip, QUIC against TCP + Noise + yamux:
# runs `bench_quic --ttfb` in a network namespace of its own whose loopback delays every
# packet by 25 ms (netem), so each direction costs 25 ms.
#
#   bench/quic_ttfb.sh BUILD_DIR [RUNS]    (default 9)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
RUNS=${2:-9}
source "$(dirname "$0")/../tests/netns/own_netns.sh" quic_ttfb "$0" "$@"
if ! tc qdisc add dev lo root netem delay 25ms 2>/dev/null; then
  echo "quic_ttfb: skipped (this kernel has no netem qdisc)"
  exit 0
fi
"$BUILD/bench_quic" --ttfb "$RUNS"
