# nat_bed.sh: a small internet in network namespaces, for tests of reaching devices behind
# NAT: a "public" segment of documentation addresses (203.0.113.0/24, which exists only
# inside the bed) and private LANs, each behind a router namespace that translates with
# nftables in one of the NAT behaviours that matter for hole punching. Source it from bash;
# needs root, iproute2 and nft.
#
#   source tests/netns/nat_bed.sh
#   natbed_available || { echo "skip: no namespaces or nft"; exit 0; }
#   natbed_up                          # the public segment; removed when the script exits
#   natbed_public relay 10             # a public host "relay" at 203.0.113.10
#   natbed_lan home port-restricted 20 # router "home" at 203.0.113.20 for 192.168.20.0/24
#   natbed_host laptop home 2          # host "laptop" at 192.168.20.2 behind "home"
#   natbed_pair 30 full-cone symmetric # hosts a30 behind r30 and b30 behind r31, for punching
#   natbed_punchable quic full-cone symmetric  # "yes" or "no": whether a punch from a30 to
#                                      # b30 should work over that transport
#   natbed_exec laptop CMD...          # runs CMD in a host or router (foreground)
#   natbed_spawn laptop LOG CMD...     # in the background, output to LOG; pid in
#                                      # $NATBED_LAST_PID, ended at cleanup
#   natbed_ip laptop                   # a host's address
#   natbed_autonat_servers PEER DIR    # three `PEER listen` AutoNAT servers s1..s3 at .11-.13,
#                                      # logs in DIR; their --autonat-ask options in
#                                      # NATBED_AUTONAT_ASK; 1 when one did not start in 5 s
#   natbed_peer_id LOG                 # the peer ID a pylon-peer printed to LOG
#   natbed_move laptop cafe 3          # the host leaves its LAN for another one (a network
#                                      # change): now 192.168.<cafe>.3, the old link gone
#   natbed_cleanup                     # what the EXIT trap runs; safe to call twice
#
# NAT types (mapping: how the router picks the outside address of an inside socket;
# filtering: what may come in to it):
#   full-cone           the inside port is kept for every destination, and anyone may send
#                       to it (one host per LAN: inbound traffic goes to that host)
#   address-restricted  the port is kept; only addresses the host has sent to may send in,
#                       from any port (one host per LAN)
#   port-restricted     the port is kept; only the exact address and port the host has sent
#                       to may answer (plain conntrack; the usual home router)
#   symmetric           a fresh random port for every destination; only that destination may
#                       answer (carrier-grade and many corporate NATs)
#
# NATBED_PUB (set before sourcing) replaces the public segment's 203.0.113 by another /24,
# for peers that refuse to treat documentation addresses as public (js-libp2p's DCUtR).
#
# Layout: every node is a namespace "<prefix>-<name>". The public segment is the bridge br0
# in "<prefix>-pub"; public hosts and routers' "wan" sides sit on it. A router's "lan" side
# is a bridge of its own (lanbr) holding its hosts; hosts' default route is their router, the
# routers and public hosts have no default route, so nothing ever leaves the bed.

source "$(dirname "${BASH_SOURCE[0]}")/../support/waitfor.sh"
NATBED_PREFIX=${NATBED_PREFIX:-nb$$r$RANDOM}
NATBED_PUB=${NATBED_PUB:-203.0.113}
NATBED_PIDS=()
NATBED_LAST_PID=
NATBED_NODES=()
declare -A NATBED_ADDR=()
declare -A NATBED_LAN=()

natbed_ns() { echo "$NATBED_PREFIX-$1"; }

natbed_available() {
  command -v nft >/dev/null || return 1
  local probe="$NATBED_PREFIX-probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe" 2>/dev/null
  return 0
}

_natbed_ns_add() {
  local ns
  ns=$(natbed_ns "$1")
  ip netns add "$ns" || return 1
  NATBED_NODES+=("$1")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

natbed_up() {
  trap natbed_cleanup EXIT
  trap 'exit 130' INT TERM
  _natbed_ns_add pub || return 1
  ip -n "$(natbed_ns pub)" link add br0 type bridge stp_state 0 forward_delay 0 || return 1
  ip -n "$(natbed_ns pub)" link set br0 up
}

# Links namespace node $1 to the public bridge as interface $2 with address .$3.
_natbed_wan() {
  local name=$1 ifname=$2 n=$3 ns
  ns=$(natbed_ns "$name")
  ip -n "$(natbed_ns pub)" link add "p$n" type veth peer name "$ifname" netns "$ns" || return 1
  ip -n "$(natbed_ns pub)" link set "p$n" master br0 up
  ip -n "$ns" link set "$ifname" up
  ip -n "$ns" addr add "$NATBED_PUB.$n/24" dev "$ifname"
}

natbed_public() {
  local name=${1:?usage: natbed_public NAME N} n=${2:?}
  _natbed_ns_add "$name" || return 1
  _natbed_wan "$name" eth0 "$n" || return 1
  NATBED_ADDR[$name]=$NATBED_PUB.$n
}

natbed_lan() {
  local name=${1:?usage: natbed_lan NAME TYPE N} type=${2:?} n=${3:?} ns
  case $type in
    full-cone | address-restricted | port-restricted | symmetric) ;;
    *) echo "natbed: unknown NAT type $type" >&2; return 1 ;;
  esac
  _natbed_ns_add "$name" || return 1
  ns=$(natbed_ns "$name")
  _natbed_wan "$name" wan "$n" || return 1
  ip -n "$ns" link add lanbr type bridge stp_state 0 forward_delay 0 || return 1
  ip -n "$ns" link set lanbr up
  ip -n "$ns" addr add "192.168.$n.1/24" dev lanbr
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  NATBED_ADDR[$name]=$NATBED_PUB.$n
  NATBED_LAN[$name]=$n
  # The one inside host of the cone types gets address .2.
  local inside=192.168.$n.2 mapping=masquerade
  [[ $type == symmetric ]] && mapping="masquerade random"
  local pre=""
  case $type in
    full-cone) pre="iifname \"wan\" dnat to $inside" ;;
    address-restricted) pre="iifname \"wan\" ip saddr @contacted dnat to $inside" ;;
  esac
  ip netns exec "$ns" nft -f - <<NFT || return 1
table ip natbed {
  set contacted {
    type ipv4_addr
    flags dynamic, timeout
    timeout 5m
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    $pre
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $mapping
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lanbr" oifname "wan" update @contacted { ip daddr } accept
    iifname "wan" ct status dnat accept
  }
}
NFT
}

natbed_host() {
  local name=${1:?usage: natbed_host NAME LAN N} lan=${2:?} n=${3:?} ns rns
  local net=${NATBED_LAN[$lan]:?natbed: no LAN $lan}
  _natbed_ns_add "$name" || return 1
  ns=$(natbed_ns "$name")
  rns=$(natbed_ns "$lan")
  ip -n "$rns" link add "h$n" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$rns" link set "h$n" master lanbr up
  ip -n "$ns" link set eth0 up
  ip -n "$ns" addr add "192.168.$net.$n/24" dev eth0
  ip -n "$ns" route add default via "192.168.$net.1"
  NATBED_ADDR[$name]=192.168.$net.$n
}

# natbed_pair N TYPE_A TYPE_B: host aN behind router rN of TYPE_A and host bN behind router
# r(N+1) of TYPE_B. Like home routers, both drop unsolicited SYNs and UDP datagrams to
# themselves. The bed's routers would answer with a reset or an ICMP port unreachable, which
# leaves a conntrack entry for the peer's packet; the router then remaps the host's own later
# packet to that peer (its reply tuple would clash with the entry) and the punch misses.
natbed_pair() {
  local n=${1:?usage: natbed_pair N TYPE_A TYPE_B} r
  natbed_lan "r$n" "${2:?}" "$n" || return 1
  natbed_host "a$n" "r$n" 2 || return 1
  natbed_lan "r$((n + 1))" "${3:?}" "$((n + 1))" || return 1
  natbed_host "b$n" "r$((n + 1))" 2 || return 1
  for r in "r$n" "r$((n + 1))"; do
    natbed_exec "$r" nft -f - <<'NFT' || return 1
table ip hp {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new tcp flags syn drop
    iifname "wan" ct state new meta l4proto udp drop
  }
}
NFT
  done
}

# natbed_punchable TRANSPORT TYPE_A TYPE_B: whether a hole punch between the hosts of
# `natbed_pair N TYPE_A TYPE_B` should work when aN dialled bN through a relay (so bN starts
# the upgrade) and both listen on the one port they punch from. TCP: both sides dial, so a
# symmetric NAT is only in the way of a port-restricted or symmetric one. QUIC: only aN
# dials (as the client, to the port bN's NAT showed the relay) while bN sends datagrams from
# its listen port; a symmetric NAT in front of bN opens a port aN never learns, and aN behind
# one comes from a port that only a full-cone or address-restricted NAT lets in.
natbed_punchable() {
  local t=${1:?usage: natbed_punchable tcp|quic TYPE_A TYPE_B} a=${2:?} b=${3:?}
  case $t in
    tcp)
      if [[ $a == symmetric || $b == symmetric ]] &&
        [[ $a == port-restricted || $b == port-restricted || ($a == symmetric && $b == symmetric) ]]; then
        echo no
        return
      fi
      ;;
    quic)
      if [[ $b == symmetric || ($a == symmetric && $b == port-restricted) ]]; then
        echo no
        return
      fi
      ;;
    *) echo "natbed: unknown transport $t" >&2; return 1 ;;
  esac
  echo yes
}

natbed_move() {
  local name=${1:?usage: natbed_move NAME LAN N} lan=${2:?} n=${3:?} ns rns
  local net=${NATBED_LAN[$lan]:?natbed: no LAN $lan}
  ns=$(natbed_ns "$name")
  rns=$(natbed_ns "$lan")
  ip -n "$rns" link add "h$n" type veth peer name "eth$n" netns "$ns" || return 1
  ip -n "$rns" link set "h$n" master lanbr up
  ip -n "$ns" link del eth0 2>/dev/null
  ip -n "$ns" link set "eth$n" name eth0 up
  ip -n "$ns" addr add "192.168.$net.$n/24" dev eth0
  ip -n "$ns" route add default via "192.168.$net.1"
  NATBED_ADDR[$name]=192.168.$net.$n
}

natbed_ip() { echo "${NATBED_ADDR[$1]:?natbed: no node $1}"; }

natbed_exec() {
  local name=$1
  shift
  ip netns exec "$(natbed_ns "$name")" "$@"
}

natbed_spawn() {
  local name=$1 log=$2
  shift 2
  ip netns exec "$(natbed_ns "$name")" "$@" >"$log" 2>&1 &
  NATBED_LAST_PID=$!
  NATBED_PIDS+=("$NATBED_LAST_PID")
}

natbed_peer_id() { sed -n 's/.*"peerId":"\([^"]*\)".*/\1/p' "$1" | head -1; }

natbed_autonat_servers() {
  local peer=$1 dir=$2 i
  NATBED_AUTONAT_ASK=()
  for i in 1 2 3; do
    natbed_public "s$i" "1$i" || return 1
    natbed_spawn "s$i" "$dir/s$i.log" "$peer" listen --listen /ip4/0.0.0.0/tcp/4001 \
      --autonat-server on
  done
  for i in 1 2 3; do
    waitfor "$dir/s$i.log" peerId 5 || return 1
    NATBED_AUTONAT_ASK+=(--autonat-ask
      "/ip4/$NATBED_PUB.1$i/tcp/4001/p2p/$(natbed_peer_id "$dir/s$i.log")")
  done
}

natbed_cleanup() {
  local p name ns
  for p in "${NATBED_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  NATBED_PIDS=()
  for name in "${NATBED_NODES[@]}"; do
    ns=$(natbed_ns "$name")
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  NATBED_NODES=()
}
