# internet_bed.sh: the NAT bed (nat_bed.sh) with what devices on the internet meet there: an
# own relay (circuit relay v2 without limits), the rendezvous broker and, when node and the
# interop packages are there, a small DHT of js-libp2p kad-dht servers, all on the public
# segment. Source it from bash after setting BUILD (the build directory) and WORK (a scratch
# folder); needs root, iproute2, nft and python3.
#
#   ibed_up                    # bed, relay, broker (and IBED_DHT_SIZE DHT servers, 5 unless
#                              # set); sets RELAY, BROKER_URL, DHT_BOOT
#   ibed_device a home port-restricted 20   # LAN "home" at 192.168.20.0/24, host "a" at .2,
#                                           # with a loopback forwarder to the broker
#   ibed_peer a serve ...      # pylon-peer in host "a" with the bed's relay and broker, in the
#                              # background; pid in $NATBED_LAST_PID, output to $WORK/LOG
#   waitfor FILE TEXT [SECONDS]
#   ibed_fail MESSAGE          # prints the tails of the logs under $WORK and exits 1
IBED_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$IBED_HERE/nat_bed.sh"
PEER=$BUILD/pylon-peer
IBED_BROKER_PORT=8080
DHT_BOOT=()

ibed_fail() {
  echo "${IBED_NAME:-internet bed}: FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*/pylon-linux.log; do
    [[ -s $f ]] && { echo "--- $f:" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}


ibed_up() {
  natbed_up || return 1
  natbed_public relay 10 || return 1
  natbed_public broker 5 || return 1
  natbed_spawn relay "$WORK/relay.out" "$PEER" relay --listen /ip4/203.0.113.10/tcp/4001 \
    --duration 0 --data 0
  waitfor "$WORK/relay.out" '"peerId"' || ibed_fail "the relay did not start"
  RELAY=/ip4/203.0.113.10/tcp/4001/p2p/$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/relay.out")
  natbed_spawn broker "$WORK/broker.out" "$PEER" broker --listen 203.0.113.5:$IBED_BROKER_PORT \
    --ttl 60
  waitfor "$WORK/broker.out" '"url"' || ibed_fail "the broker did not start"
  BROKER_URL=http://127.0.0.1:$IBED_BROKER_PORT
  local interop=$IBED_HERE/../interop
  if ((${IBED_DHT_SIZE:-5} > 0)) && command -v node >/dev/null && [[ -d $interop/node_modules ]]; then
    natbed_public dht 11 || return 1
    natbed_spawn dht "$WORK/dht.out" node "$interop/kad_servers.mjs" "${IBED_DHT_SIZE:-5}" 203.0.113.11
    waitfor "$WORK/dht.out" '"bootstrap"' 60 || ibed_fail "the DHT servers did not start"
    mapfile -t DHT_BOOT < <(python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["bootstrap"]))' <"$WORK/dht.out")
  fi
}

# ibed_device HOST LAN TYPE N: a device alone behind its own router.
ibed_device() {
  local host=$1 lan=$2 type=$3 n=$4
  natbed_lan "$lan" "$type" "$n" || return 1
  natbed_host "$host" "$lan" 2 || return 1
  natbed_spawn "$host" "$WORK/$host-fwd.out" python3 "$IBED_HERE/tcp_forward.py" \
    "$IBED_BROKER_PORT" 203.0.113.5:$IBED_BROKER_PORT
  waitfor "$WORK/$host-fwd.out" ready || ibed_fail "no broker forwarder in $host"
}

# ibed_peer HOST LOG ARGS...: pylon-peer ARGS in HOST, with the bed's relay as its own relay
# and the broker through the host's forwarder; stdin from $IBED_STDIN when set.
ibed_peer() {
  local host=$1 log=$2
  shift 2
  ip netns exec "$(natbed_ns "$host")" env PYLON_DEBUG=1 PYLON_RELAY_ADDRS="$RELAY" \
    PYLON_RENDEZVOUS_URL="$BROKER_URL" "$PEER" "$@" <"${IBED_STDIN:-/dev/null}" \
    >>"$WORK/$log.out" 2>>"$WORK/$log.err" &
  NATBED_LAST_PID=$!
  NATBED_PIDS+=("$NATBED_LAST_PID")
}

# confirm_code ID1 ID2: the six digits both devices show, computed here from the definition:
# SHA-256 over the 32-byte label, the smaller ID, a line feed and the other; the first four
# bytes big-endian, modulo 1000000.
confirm_code() {
  python3 - "$1" "$2" <<'PY'
import hashlib, sys
a, b = sorted(sys.argv[1:3], key=lambda s: s.encode())
d = hashlib.sha256(b"orvella-pylon/confirm-code/v1.0\n" + f"{a}\n{b}".encode()).digest()
print("%06d" % (int.from_bytes(d[:4], "big") % 1000000))
PY
}
