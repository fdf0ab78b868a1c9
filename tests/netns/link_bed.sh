# link_bed.sh: two network namespaces joined by one emulated link (tests/netns/linkem.cpp)
# that delays, loses, reorders and rate-limits packets, for tests and benchmarks that need a
# slow or lossy path without the kernel's netem. Source it from bash, after own_netns.sh,
# so that the emulator and its devices live in a namespace of the script's own and nothing
# touches the host's network; needs root, iproute2 and /dev/net/tun.
#
#   source tests/netns/own_netns.sh NAME "$0" "$@"
#   source tests/netns/link_bed.sh
#   linkbed_available || { echo "skip: no TUN devices or namespaces"; exit 0; }
#   linkbed_up BUILD/linkem --delay 25 --loss 1   # sides a and b, removed when the script exits
#   linkbed_exec a CMD...        # runs CMD on side a (in the foreground)
#   linkbed_spawn b LOG CMD...   # starts CMD on side b in the background, output to LOG; the
#                                # pid is in $LINKBED_LAST_PID and the process is ended at cleanup
#   linkbed_ip a                 # side a's address: 198.18.0.1 (b: 198.18.0.2)
#   $LINKBED_DIR                 # a scratch folder, removed with the bed
#   linkbed_stop                 # ends the emulator and prints its counts per direction
#                                # ("linkem: lk-a -> lk-b: forwarded N, lost N, dropped N,
#                                # reordered N")
#   linkbed_cleanup              # what the EXIT trap runs; safe to call more than once
#
# Layout: the emulator runs in the script's namespace and makes the TUN devices lk-a and lk-b
# there; each then moves into its side's namespace "<prefix>-a" or "<prefix>-b" (the
# emulator's descriptors stay attached) as a point-to-point link with an address from the
# benchmarking range 198.18.0.0/15 (RFC 2544), which exists only inside the bed. The sides
# have loopback, that link and no default route, and IPv6 off. Options after the emulator's
# path go to it (linkem.cpp lists them); delays are one way, so --delay 25 makes a 50 ms
# round trip.

LINKBED_PREFIX=${LINKBED_PREFIX:-lb$$r$RANDOM}
LINKBED_DIR=
LINKBED_EM_PID=
LINKBED_PIDS=()
LINKBED_LAST_PID=

linkbed_ns() { echo "$LINKBED_PREFIX-$1"; }

linkbed_ip() {
  case $1 in
    a) echo 198.18.0.1 ;;
    b) echo 198.18.0.2 ;;
    *) echo "linkbed: no side $1" >&2; return 1 ;;
  esac
}

# True when the bed can be made here: inside a namespace of the script's own, with TUN
# devices and named namespaces.
linkbed_available() {
  [[ -n ${PYLON_OWN_NETNS:-} && -c /dev/net/tun ]] || return 1
  local probe="$LINKBED_PREFIX-probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe" 2>/dev/null
  return 0
}

linkbed_up() {
  local linkem=${1:?usage: linkbed_up LINKEM [OPTIONS...]} side ns peer
  shift
  if [[ -z ${PYLON_OWN_NETNS:-} ]]; then
    echo "linkbed: source own_netns.sh first; the bed is not built in the host's namespace" >&2
    return 1
  fi
  trap linkbed_cleanup EXIT
  trap 'exit 130' INT TERM
  LINKBED_DIR=$(mktemp -d)
  "$linkem" --dev lk-a --dev lk-b "$@" >"$LINKBED_DIR/ready" 2>"$LINKBED_DIR/linkem.log" &
  LINKBED_EM_PID=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$LINKBED_DIR/ready" && break
    kill -0 "$LINKBED_EM_PID" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^ready' "$LINKBED_DIR/ready"; then
    echo "linkbed: the emulator did not start: $(cat "$LINKBED_DIR/linkem.log")" >&2
    return 1
  fi
  for side in a b; do
    ns=$(linkbed_ns "$side")
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1
    ip link set "lk-$side" netns "$ns" || return 1
  done
  for side in a b; do
    ns=$(linkbed_ns "$side")
    peer=b
    [[ $side == b ]] && peer=a
    ip -n "$ns" addr add "$(linkbed_ip "$side")" peer "$(linkbed_ip "$peer")" dev "lk-$side"
    ip -n "$ns" link set "lk-$side" up
  done
}

linkbed_exec() {
  local side=$1
  shift
  ip netns exec "$(linkbed_ns "$side")" "$@"
}

linkbed_spawn() {
  local side=$1 log=$2
  shift 2
  ip netns exec "$(linkbed_ns "$side")" "$@" >"$log" 2>&1 &
  LINKBED_LAST_PID=$!
  LINKBED_PIDS+=("$LINKBED_LAST_PID")
}

# Cleaning up goes on past processes that are already gone: scripts run with `set -e`, and
# a signal that ended the script may have ended its processes first.
linkbed_stop() {
  if [[ -n $LINKBED_EM_PID ]]; then
    kill "$LINKBED_EM_PID" 2>/dev/null || true
    wait "$LINKBED_EM_PID" 2>/dev/null || true
    LINKBED_EM_PID=
  fi
  [[ -z $LINKBED_DIR ]] || grep "^linkem: lk" "$LINKBED_DIR/linkem.log" || true
  return 0
}

linkbed_cleanup() {
  local ns pid
  for pid in "${LINKBED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  LINKBED_PIDS=()
  for ns in $(ip netns list 2>/dev/null | awk -v p="$LINKBED_PREFIX-" 'index($1, p) == 1 { print $1 }'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  linkbed_stop >/dev/null
  [[ -n $LINKBED_DIR ]] && rm -rf "$LINKBED_DIR"
  LINKBED_DIR=
  return 0
}
