#!/usr/bin/env bash
# QUIC through a bad link: two namespaces joined by the link emulator (tests/netns/link_bed.sh)
# with 5 ms each way, up to 4 ms of jitter (which reorders packets) and 3 % loss each way.
# `pylon-peer echo` sends 12 MiB over one stream, then twice 1 MB on each of 64 streams at once
# (many streams' flow-control updates competing for room in packets full of retransmissions
# and acknowledgements), then small echoes; each checks every byte that comes back and that
# the stream ends with its last byte.
# The emulator's counts show that packets really were lost and reordered both ways.
# Usage: quic_lossy_netns_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "${1:?usage: quic_lossy_netns_test.sh BUILD_DIR}")
source "$(dirname "$0")/../netns/own_netns.sh" quic_lossy "$0" "$@"
source "$(dirname "$0")/../netns/link_bed.sh"
linkbed_available || { echo "quic lossy: needs root, TUN devices and namespaces; skipped"; exit 0; }
fail() { echo "quic lossy: FAIL: $*" >&2; exit 1; }

linkbed_up "$BUILD/linkem" --delay 5 --jitter 4 --loss 3 --seed 7
OUT=$LINKBED_DIR
linkbed_spawn b "$OUT/server" "$BUILD/pylon-peer" listen --seed 02 \
  --listen "/ip4/$(linkbed_ip b)/udp/4001/quic-v1"
for _ in $(seq 100); do grep -q peerId "$OUT/server" && break; sleep 0.1; done
ADDR=$(grep -o '"/ip4/[^"]*/quic-v1/p2p/[^"]*"' "$OUT/server" | tr -d '"')
[[ -n $ADDR ]] || fail "the server did not start: $(cat "$OUT/server")"

echo_check() { # NAME ARGS...: one echo run that must succeed
  local name=$1
  shift
  linkbed_exec a timeout 40 "$BUILD/pylon-peer" echo "$ADDR" "$@" >"$OUT/$name" 2>&1 ||
    fail "$name: $(cat "$OUT/$name")"
  grep -q '"ok":true' "$OUT/$name" || fail "$name: $(cat "$OUT/$name")"
  echo "quic lossy: $name: $(grep '"event":"echo"' "$OUT/$name")"
}
echo_check bulk --bytes $((12 << 20))
# Twice: the fault this stage once caught depended on how packets happened to fill.
echo_check streams --bytes 1000000 --streams 64
echo_check streams-again --bytes 1000000 --streams 64
echo_check small --bytes 1000 --streams 40

COUNTS=$(linkbed_stop)
echo "$COUNTS"
while read -r _ dir _ _ _ _ _ lost _ _ _ reord; do
  [[ ${lost%,} -gt 0 && ${reord%,} -gt 0 ]] ||
    fail "the link did not lose and reorder packets from ${dir}: $COUNTS"
done <<<"$COUNTS"
echo "quic lossy: ok"
