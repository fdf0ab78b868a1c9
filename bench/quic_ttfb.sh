#!/usr/bin/env bash
# Time to the first stream byte over a 50 ms round trip, QUIC against TCP + Noise + yamux:
# `bench_quic --serve` on one side of an emulated link that delays every packet by 25 ms
# each way (tests/netns/link_bed.sh), `bench_quic --ttfb-to` on the other.
#
#   bench/quic_ttfb.sh BUILD_DIR [RUNS]    (default 9)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
RUNS=${2:-9}
source "$(dirname "$0")/../tests/netns/own_netns.sh" quic_ttfb "$0" "$@"
source "$(dirname "$0")/../tests/netns/link_bed.sh"
linkbed_available || { echo "quic_ttfb: skipped (needs root, TUN devices and namespaces)"; exit 0; }
linkbed_up "$BUILD/linkem" --delay 25
B=$(linkbed_ip b)
linkbed_spawn b "$LINKBED_DIR/server" "$BUILD/bench_quic" --serve "/ip4/$B/udp/4001/quic-v1" "/ip4/$B/tcp/4001"
for _ in $(seq 100); do grep -q '^ready' "$LINKBED_DIR/server" && break; sleep 0.1; done
linkbed_exec a "$BUILD/bench_quic" --ttfb-to "$(grep /quic-v1/ "$LINKBED_DIR/server")" \
  "$(grep /tcp/ "$LINKBED_DIR/server")" "$RUNS"
