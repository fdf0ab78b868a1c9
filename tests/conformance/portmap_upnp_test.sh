#!/usr/bin/env bash
# Port mapping through a UPnP IGD in the NAT bed: a router runs miniupnpd with UPnP alone
# (no NAT-PMP to fall back on); a host behind it listens on TCP and QUIC, maps both ports,
# advertises the external addresses and is pinged from the public segment over each. When
# the host stops, the router holds no forward of it any more.
# Usage: portmap_upnp_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: portmap_upnp_test.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")/../netns" && pwd)
PEER=$BUILD/pylon-peer
source "$HERE/nat_bed.sh"
source "$HERE/upnp_router.sh"
natbed_available || { echo "upnp bed: needs root, network namespaces and nft; skipped"; exit 0; }
command -v miniupnpd >/dev/null || { echo "upnp bed: no miniupnpd; skipped"; exit 0; }
OUT=$(mktemp -d)
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
fail() { echo "upnp bed: FAIL: $*" >&2; for f in "$OUT"/*.log; do echo "== $f" >&2; tail -20 "$f" >&2; done; exit 1; }
wait_for() { for _ in $(seq "$2"); do grep -q "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

natbed_up
natbed_stun stun 19
natbed_upnp_router gw 50 "$OUT" upnp 19
natbed_public pubhost 30
natbed_host desk gw 2
natbed_spawn desk "$OUT/desk.log" "$PEER" listen --listen /ip4/0.0.0.0/tcp/4500 \
  --listen /ip4/0.0.0.0/udp/4500/quic-v1 --portmap on
DESK_PID=$NATBED_LAST_PID
TCP=/ip4/203.0.113.50/tcp/4500
QUIC=/ip4/203.0.113.50/udp/4500/quic-v1
wait_for "$OUT/desk.log" 150 "\"addrs\":\[\"$TCP\",\"$QUIC\"\]" || fail "no mapping of tcp and udp 4500"
grep -q "portmap: tcp 4500 mapped to 203.0.113.50:4500 via upnp" "$OUT/desk.log" || fail "not mapped by UPnP"
grep '"event":"mapped"' "$OUT/desk.log" | grep -q "\"advertised\":\[.*\"$QUIC\"" || fail "mapped QUIC address not advertised"
FORWARDS=$(natbed_upnp_forwards gw | sort | tr '\n' ' ')
[[ $FORWARDS == "tcp 4500 192.168.50.2:4500 udp 4500 192.168.50.2:4500 " ]] ||
  fail "router forwards: $FORWARDS"
DESK=$(sed -n 's/.*"peerId":"\([^"]*\)".*/\1/p' "$OUT/desk.log" | head -1)
for addr in "$TCP" "$QUIC"; do
  natbed_exec pubhost "$PEER" ping "$addr/p2p/$DESK" --count 1 >"$OUT/ping.log" 2>&1 ||
    fail "ping to $addr failed"
done
echo "upnp bed: tcp and udp 4500 mapped by UPnP to 203.0.113.50, advertised, pinged from outside"

kill -TERM "$DESK_PID"
for _ in $(seq 100); do kill -0 "$DESK_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DESK_PID" 2>/dev/null && fail "host did not stop"
grep -q "portmap: removed 2 mapping(s)" "$OUT/desk.log" || fail "mappings not removed at close"
FORWARDS=$(natbed_upnp_forwards gw)
[[ -z $FORWARDS ]] || fail "router still forwards: $FORWARDS"
echo "upnp bed: forwards gone after the host stopped"
