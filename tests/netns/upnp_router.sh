# upnp_router.sh: NAT bed routers that run miniupnpd (nftables backend), for tests of port
# mapping. Source it after nat_bed.sh and natbed_up.
#
#   natbed_stun stun 19                      # a STUN responder at 203.0.113.19:3478
#   natbed_upnp_router gw 50 DIR upnp 19     # router "gw" at 203.0.113.50 for 192.168.50.0/24
#                                            # whose miniupnpd speaks UPnP IGD ("upnp") or
#                                            # NAT-PMP ("natpmp") alone, so that the mapper
#                                            # takes that path, asking the STUN responder at
#                                            # .19 for its external address; its config
#                                            # and log are kept in DIR
#   natbed_upnp_forwards gw                  # the forwards miniupnpd holds, one a line:
#                                            # "tcp 4500 192.168.50.2:4500"
#
# miniupnpd will not serve a WAN address in a reserved range, and the bed's public segment
# is a documentation range; told to, it learns its external address by STUN instead and
# finds itself behind a 1:1 NAT with that same address. Its port forwards are DNAT rules in
# chains of its own, which the router's forward chain lets through (ct status dnat).

# Starts the STUN responder on a new public host $1 at .$2 and waits until it is bound.
natbed_stun() {
  local name=${1:?usage: natbed_stun NAME N} n=${2:?} log
  natbed_public "$name" "$n" || return 1
  log=$(mktemp)
  natbed_spawn "$name" "$log" python3 "$(dirname "${BASH_SOURCE[0]}")/stun_responder.py" 3478
  for _ in $(seq 50); do grep -q ready "$log" && { rm -f "$log"; return 0; }; sleep 0.1; done
  echo "natbed: STUN responder on $name did not start" >&2
  return 1
}

natbed_upnp_router() {
  local name=${1:?usage: natbed_upnp_router NAME N DIR upnp|natpmp STUN_N} n=${2:?}
  local dir=${3:?} mode=${4:?} stun=${5:?} upnp=yes natpmp=yes
  case $mode in
    upnp) natpmp=no ;;
    natpmp) upnp=no ;;
    *) echo "natbed: unknown miniupnpd mode $mode" >&2; return 1 ;;
  esac
  natbed_lan "$name" port-restricted "$n" || return 1
  natbed_exec "$name" nft -f - <<'NFT' || return 1
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
  cat >"$dir/miniupnpd-$name.conf" <<CONF
ext_ifname=wan
listening_ip=lanbr
port=0
enable_natpmp=$natpmp
enable_upnp=$upnp
secure_mode=yes
system_uptime=yes
ext_perform_stun=yes
ext_stun_host=$NATBED_PUB.$stun
ext_stun_port=3478
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
lease_file=$dir/miniupnpd-$name.leases
allow 1024-65535 192.168.0.0/16 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  natbed_spawn "$name" "$dir/miniupnpd-$name.log" miniupnpd -f "$dir/miniupnpd-$name.conf" -d \
    -P "$dir/miniupnpd-$name.pid"
}

natbed_upnp_forwards() {
  # Rules read "iif "wan" @nh,72,8 0x6 th dport 4500 dnat ip to 192.168.50.2:4500": the IPv4
  # protocol byte (6 TCP, 0x11 UDP), then the port.
  natbed_exec "${1:?usage: natbed_upnp_forwards NAME}" nft list chain inet filter prerouting_miniupnpd |
    sed -n 's/.* 0x\([0-9a-f]*\) th dport \([0-9]*\) dnat ip to \([0-9.:]*\).*/\1 \2 \3/p' |
    sed 's/^6 /tcp /; s/^11 /udp /'
}
