# bed.sh: a test bed of network namespaces on one private link, for tests that need real
# links (multicast, several hosts, links going down, addresses changing) without touching
# the host's interfaces. Source it from bash; needs root and iproute2.
#
#   source tests/netns/bed.sh
#   bed_available || { echo "skip: no network namespaces"; exit 0; }
#   bed_up 3                  # hosts 1..3 and the hub, removed when the script exits
#   bed_exec 1 CMD...         # runs CMD in host 1 (in the foreground)
#   bed_spawn 2 LOG CMD...    # starts CMD in host 2 in the background, output to LOG; the
#                             # pid is in $BED_LAST_PID and the process is ended at cleanup
#   bed_ip4 1; bed_ip6 1      # host 1's current addresses (10.77.0.1, fd77::1 at first)
#   bed_link_down 1 [hub]     # takes host 1's interface down ("hub": pulls the cable at the
#   bed_link_up 1 [hub]       # hub instead, so host 1 sees its carrier go) and back up
#   bed_set_addr 1 21         # host 1 moves to 10.77.0.21/24 and fd77::21/64
#   bed_hub_exec CMD...       # runs CMD in the hub (tcpdump -i br0 sees all traffic)
#   bed_cleanup               # what the EXIT trap runs; safe to call more than once
#   bed_js_packages DIR       # installs tests/interop's packages once (for the js peers)
#
# Layout: every host is a namespace "<prefix>-<n>" with lo up and one interface, eth0,
# whose other end (h<n>) sits on the bridge br0 inside the namespace "<prefix>-hub". The
# prefix is unique per run (BED_PREFIX overrides it). Hosts get 10.77.0.<n>/24 and the ULA
# fd77::<n>/64 (BED_NET4=10.77.0 and BED_NET6=fd77: pick others); IPv6 duplicate address
# detection is off so addresses work at once, and the multicast range is routed to eth0
# (there is no default route). The bridge forwards all multicast (no snooping,
# no STP). bed_up installs `trap bed_cleanup EXIT` (and exits on INT/TERM so it runs); a
# script with its own EXIT trap calls bed_cleanup from it. Cleanup ends every process left
# in the bed's namespaces and deletes them, which removes the links with them.

BED_PREFIX=${BED_PREFIX:-bed$$r$RANDOM}
BED_NET4=${BED_NET4:-10.77.0}
BED_NET6=${BED_NET6:-fd77:}
BED_COUNT=0
BED_PIDS=()
BED_LAST_PID=

bed_ns() { echo "$BED_PREFIX-$1"; }
bed_hub() { echo "$BED_PREFIX-hub"; }

# True when namespaces can be made here (root, iproute2, a kernel that allows it).
bed_available() {
  local probe="$BED_PREFIX-probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe" 2>/dev/null
  return 0
}

# Installs the js peers' packages in DIR (tests/interop) unless they are there, once even
# when several tests start at the same time.
bed_js_packages() {
  (cd "$1" && flock .npm-install bash -c \
    '[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error')
}

bed_exec() {
  local n=$1
  shift
  ip netns exec "$(bed_ns "$n")" "$@"
}

bed_hub_exec() { ip netns exec "$(bed_hub)" "$@"; }

bed_spawn() {
  local n=$1 log=$2
  shift 2
  ip netns exec "$(bed_ns "$n")" "$@" >"$log" 2>&1 &
  BED_LAST_PID=$!
  BED_PIDS+=("$BED_LAST_PID")
}

# Namespace-wide settings that must hold before interfaces appear in it.
_bed_prepare() {
  local ns=$1
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
}

bed_up() {
  local count=${1:?usage: bed_up COUNT} hub n
  trap bed_cleanup EXIT
  trap 'exit 130' INT TERM
  hub=$(bed_hub)
  _bed_prepare "$hub" || return 1
  ip -n "$hub" link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0 || return 1
  ip -n "$hub" link set br0 up
  for ((n = 1; n <= count; n++)); do
    _bed_prepare "$(bed_ns "$n")" || return 1
    ip -n "$hub" link add "h$n" type veth peer name eth0 netns "$(bed_ns "$n")" || return 1
    ip -n "$hub" link set "h$n" master br0 up
    ip -n "$(bed_ns "$n")" link set eth0 up
    ip -n "$(bed_ns "$n")" addr add "$BED_NET4.$n/24" dev eth0
    ip -n "$(bed_ns "$n")" addr add "$BED_NET6:$n/64" dev eth0 nodad
    _bed_route "$n"
    BED_COUNT=$n
  done
}

# Multicast senders that leave the interface to routing (js multicast-dns does) need a
# route for the multicast range; there is no default route, so nothing leaves the bed.
_bed_route() { ip -n "$(bed_ns "$1")" route replace 224.0.0.0/4 dev eth0 2>/dev/null; }

bed_ip4() {
  ip -n "$(bed_ns "$1")" -4 -o addr show dev eth0 | awk '{ split($4, a, "/"); print a[1]; exit }'
}

bed_ip6() {
  ip -n "$(bed_ns "$1")" -6 -o addr show dev eth0 scope global |
    awk '{ split($4, a, "/"); print a[1]; exit }'
}

bed_link_down() {
  if [[ ${2:-} == hub ]]; then
    ip -n "$(bed_hub)" link set "h$1" down
  else
    ip -n "$(bed_ns "$1")" link set eth0 down
  fi
}

bed_link_up() {
  if [[ ${2:-} == hub ]]; then
    ip -n "$(bed_hub)" link set "h$1" up
  else
    ip -n "$(bed_ns "$1")" link set eth0 up
    _bed_route "$1"
  fi
}

bed_set_addr() {
  local ns
  ns=$(bed_ns "$1")
  ip -n "$ns" -4 addr flush dev eth0
  ip -n "$ns" -6 addr flush dev eth0 scope global
  ip -n "$ns" addr add "$BED_NET4.$2/24" dev eth0
  ip -n "$ns" addr add "$BED_NET6:$2/64" dev eth0 nodad
  _bed_route "$1"
}

# Cleaning up goes on past processes that are already gone: a script may run with `set -e`.
bed_cleanup() {
  local ns pid
  for pid in "${BED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in $(ip netns list 2>/dev/null | awk -v p="$BED_PREFIX-" 'index($1, p) == 1 { print $1 }'); do
    # Whatever still runs inside (children of the spawned commands too) goes with the bed.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  BED_PIDS=()
}
