#!/usr/bin/env bash
# AutoNAT and port mapping in the NAT bed: three `pylon-peer` AutoNAT servers on the public
# segment; a public host is judged "Public", a host behind a port-restricted router
# "Private". Then a router runs miniupnpd (NAT-PMP, learning its external address from a
# STUN responder on the public segment); a host behind it maps its TCP and QUIC ports, is
# judged "Public" and is pinged from the public segment at both mapped addresses.
# Usage: autonat_nat_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: autonat_nat_test.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")/../netns" && pwd)
PEER=$BUILD/pylon-peer
source "$HERE/nat_bed.sh"
natbed_available || { echo "autonat bed: needs root, network namespaces and nft; skipped"; exit 0; }
OUT=$(mktemp -d)
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
fail() { echo "autonat bed: FAIL: $*" >&2; for f in "$OUT"/*.log; do echo "== $f" >&2; tail -20 "$f" >&2; done; exit 1; }
# Waits up to $2 tenths of a second for a line matching $3 in $1.
wait_for() { for _ in $(seq "$2"); do grep -q "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

natbed_up
natbed_autonat_servers "$PEER" "$OUT" || fail "an AutoNAT server did not start"
ASK=("${NATBED_AUTONAT_ASK[@]}")

# A public host, and one behind a port-restricted router.
natbed_public pubhost 30
natbed_lan home port-restricted 40
natbed_host laptop home 2
natbed_spawn pubhost "$OUT/pubhost.log" "$PEER" listen --listen /ip4/0.0.0.0/tcp/4100 "${ASK[@]}"
natbed_spawn laptop "$OUT/laptop.log" "$PEER" listen --listen /ip4/0.0.0.0/tcp/4100 "${ASK[@]}"
wait_for "$OUT/pubhost.log" 150 '"value":"Public"' || fail "public host not judged Public"
wait_for "$OUT/laptop.log" 150 '"value":"Private"' || fail "host behind NAT not judged Private"
grep -q '"value":"Public"' "$OUT/laptop.log" && fail "host behind NAT judged Public"
echo "autonat bed: public host Public, host behind NAT Private"

# A router with miniupnpd speaking NAT-PMP alone (the UPnP path has a bed of its own).
command -v miniupnpd >/dev/null || { echo "autonat bed: no miniupnpd; port mapping skipped"; exit 0; }
source "$HERE/upnp_router.sh"
natbed_stun stun 19
natbed_upnp_router gw 50 "$OUT" natpmp 19
natbed_host desk gw 2
natbed_spawn desk "$OUT/desk.log" "$PEER" listen --listen /ip4/0.0.0.0/tcp/4500 \
  --listen /ip4/0.0.0.0/udp/4500/quic-v1 --portmap on "${ASK[@]}"
wait_for "$OUT/desk.log" 150 '"addrs":\["/ip4/203.0.113.50/tcp/4500","/ip4/203.0.113.50/udp/4500/quic-v1"' ||
  fail "no mapping of tcp and udp 4500 to 203.0.113.50"
grep -q "portmap: udp 4500 mapped to 203.0.113.50:4500 via natpmp" "$OUT/desk.log" || fail "not mapped by NAT-PMP"
wait_for "$OUT/desk.log" 150 '"value":"Public"' || fail "mapped host not judged Public"
DESK=$(natbed_peer_id "$OUT/desk.log")
for addr in /ip4/203.0.113.50/tcp/4500 /ip4/203.0.113.50/udp/4500/quic-v1; do
  natbed_exec pubhost "$PEER" ping "$addr/p2p/$DESK" --count 1 >"$OUT/ping.log" 2>&1 ||
    fail "ping through the mapping $addr failed"
done
echo "autonat bed: mapped tcp and udp 203.0.113.50:4500 by NAT-PMP, judged Public, pinged from outside"
