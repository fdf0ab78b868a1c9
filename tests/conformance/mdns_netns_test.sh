#!/usr/bin/env bash
# mDNS discovery on a private link of network namespaces (tests/netns/bed.sh), never on the
# machine's own interfaces:
#  (a) two mdns-probe peers in two namespaces find each other;
#  (b) a stock js-libp2p peer with @libp2p/mdns (service tag "orvella-pylon") finds the
#      probes and the probes find it;
#  (c) avahi-daemon runs in the first probe's namespace, started before it, sharing port 5353
#      with it: (a) and (b) run beside it, and afterwards a legacy query still gets avahi's
#      address record for its host name and the probes' answers (with the query's id);
#  (d) a probe started while its only link is down (so it starts on loopback) joins the link
#      at the query round after the link comes up, and is found.
# Skips (exit 0) only when network namespaces cannot be made. Usage: mdns_netns_test.sh BUILD_DIR.
set -uo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
ROOT=$(realpath "$(dirname "$0")/../..")
INTEROP=$ROOT/tests/interop
SERVICE=orvella-pylon
source "$ROOT/tests/netns/bed.sh"

if ! bed_available; then
  echo "mdns_netns: skipped: network namespaces cannot be created here (needs root and ip netns)"
  exit 0
fi
command -v avahi-daemon >/dev/null || { echo "mdns_netns: avahi-daemon missing (scripts/install-deps.sh)" >&2; exit 1; }
bed_js_packages "$INTEROP" || exit 1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mdns-netns.XXXXXX")
bed_up 4 || { echo "mdns_netns: could not build the test bed" >&2; exit 1; }
trap 'bed_cleanup; rm -rf "$WORK"' EXIT

fail() {
  echo "mdns_netns: $*" >&2
  for f in "$WORK"/*.log; do
    echo "--- $(basename "$f"):" >&2
    cut -c1-300 "$f" | tail -n 20 >&2
  done
  exit 1
}
source "$(dirname "$0")/../support/waitfor.sh"
MDNS_WAIT=15  # seconds; discovery on a loaded machine can take a while
selfOf() { waitfor "$1" '"self"' "$MDNS_WAIT" && grep -m1 -o '"self":"[^"]*"' "$1" | cut -d'"' -f4; }

# avahi with a private configuration, run directory and no D-Bus, started first so the probe
# beside it has to share the port with a responder already there.
cat >"$WORK/avahi.conf" <<EOF
[server]
host-name=bedavahi
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
bed_spawn 1 "$WORK/avahi.log" unshare -m --propagation private sh -c \
  'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
   exec avahi-daemon -f "$0" --no-drop-root --no-chroot --no-rlimits --debug' "$WORK/avahi.conf"
AVAHI=$BED_LAST_PID
waitfor "$WORK/avahi.log" "Server startup complete" "$MDNS_WAIT" || fail "avahi-daemon did not start"

probe() {
  local n=$1
  bed_spawn "$n" "$WORK/probe$n.log" "$BUILD/mdns-probe" --service "$SERVICE" --seed-byte "$n" \
    --addr "/ip4/$(bed_ip4 "$n")/tcp/4001" --addr "/ip6/$(bed_ip6 "$n")/tcp/4001" --seconds 60
}
probe 1
probe 2
P1=$(selfOf "$WORK/probe1.log") || fail "probe 1 did not start"
P2=$(selfOf "$WORK/probe2.log") || fail "probe 2 did not start"

# (a)
waitfor "$WORK/probe1.log" "\"peer\":\"$P2\"" "$MDNS_WAIT" || fail "(a) probe 1 did not find probe 2"
waitfor "$WORK/probe2.log" "\"peer\":\"$P1\"" "$MDNS_WAIT" || fail "(a) probe 2 did not find probe 1"
grep -qF "\"addrs\":[\"/ip4/$(bed_ip4 2)/tcp/4001\",\"/ip6/$(bed_ip6 2)/tcp/4001\"],\"peer\":\"$P2\"" \
  "$WORK/probe1.log" || fail "(a) probe 2 was found without its addresses"

# (b)
bed_spawn 3 "$WORK/js.log" node "$INTEROP/mdns_peer.mjs" --tag "$SERVICE" --seconds 60
JS=$(selfOf "$WORK/js.log") || fail "(b) the js peer did not start"
waitfor "$WORK/js.log" "\"peer\":\"$P1\"" "$MDNS_WAIT" || fail "(b) the js peer did not find probe 1"
waitfor "$WORK/js.log" "\"peer\":\"$P2\"" "$MDNS_WAIT" || fail "(b) the js peer did not find probe 2"
waitfor "$WORK/probe1.log" "\"peer\":\"$JS\"" "$MDNS_WAIT" || fail "(b) probe 1 did not find the js peer"
grep -F "\"peer\":\"$JS\"" "$WORK/probe1.log" | grep -qF "/ip4/$(bed_ip4 3)/tcp/" ||
  fail "(b) the js peer was found without its address"

# (c)
bed_exec 2 node "$INTEROP/mdns_ask.mjs" bedavahi.local A >"$WORK/ask-avahi.log" 2>&1
grep -qF '"name":"bedavahi.local","type":"A","ttl":10,"data":"'"$(bed_ip4 1)"'"' "$WORK/ask-avahi.log" ||
  fail "(c) avahi did not answer for its host name beside probe 1"
bed_exec 3 node "$INTEROP/mdns_ask.mjs" "$SERVICE.local" PTR >"$WORK/ask-probes.log" 2>&1
for n in 1 2; do
  grep -F "\"from\":\"$(bed_ip4 "$n")\"" "$WORK/ask-probes.log" | grep -qF "dnsaddr=/ip4/$(bed_ip4 "$n")/tcp/4001/p2p/" ||
    fail "(c) probe $n did not answer a legacy query"
done
kill -0 "$AVAHI" 2>/dev/null || fail "(c) avahi-daemon stopped"
# (d)
bed_link_down 4
bed_spawn 4 "$WORK/probe4.log" "$BUILD/mdns-probe" --service "$SERVICE" --seed-byte 4 \
  --addr "/ip4/$(bed_ip4 4)/tcp/4001" --interval-ms 2000 --seconds 60
P4=$(selfOf "$WORK/probe4.log") || fail "(d) probe 4 did not start"
sleep 1
bed_link_up 4
waitfor "$WORK/probe1.log" "\"peer\":\"$P4\"" "$MDNS_WAIT" || fail "(d) probe 4 was not found after its link came up"
waitfor "$WORK/probe4.log" "\"peer\":\"$P1\"" "$MDNS_WAIT" || fail "(d) probe 4 found nobody after its link came up"

echo "mdns_netns: (a) probes found each other, (b) js-libp2p and the probes found each other," \
  "(c) avahi and the probes answered side by side, (d) a link that came up later was joined"
