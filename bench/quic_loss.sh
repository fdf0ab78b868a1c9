#!/usr/bin/env bash
# One stream's throughput across a 50 ms round trip that loses 1 % of the packets each way,
# QUIC against TCP + Noise + yamux: `bench_quic --serve` on one side of an emulated link
# (tests/netns/link_bed.sh), `bench_quic --send-to` on the other. The loss is seeded, so
# every run loses the same packets of each direction. How well TCP does depends on the
# kernel's congestion control, which it prints; TCP_CC=NAME sets it for the bed's two
# namespaces only (to one of net.ipv4.tcp_allowed_congestion_control).
#
#   [TCP_CC=NAME] bench/quic_loss.sh BUILD_DIR [MiB]    (default 32)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [MiB]}")
MIB=${2:-32}
source "$(dirname "$0")/../tests/netns/own_netns.sh" quic_loss "$0" "$@"
source "$(dirname "$0")/../tests/netns/link_bed.sh"
linkbed_available || { echo "quic_loss: skipped (needs root, TUN devices and namespaces)"; exit 0; }
linkbed_up "$BUILD/linkem" --delay 25 --loss 1 --seed 1
for side in a b; do
  [[ -z ${TCP_CC:-} ]] || linkbed_exec "$side" sysctl -qw "net.ipv4.tcp_congestion_control=$TCP_CC"
done
echo "TCP congestion control: $(linkbed_exec a sysctl -n net.ipv4.tcp_congestion_control)"
B=$(linkbed_ip b)
linkbed_spawn b "$LINKBED_DIR/server" "$BUILD/bench_quic" --serve "/ip4/$B/udp/4001/quic-v1" "/ip4/$B/tcp/4001"
for _ in $(seq 100); do grep -q '^ready' "$LINKBED_DIR/server" && break; sleep 0.1; done
linkbed_exec a "$BUILD/bench_quic" --send-to "$(grep /quic-v1/ "$LINKBED_DIR/server")" \
  "$(grep /tcp/ "$LINKBED_DIR/server")" "$MIB"
linkbed_stop
