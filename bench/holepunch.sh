#!/usr/bin/env bash
# Time from a relayed connection to a direct one, per pair of NAT types, for our hole
# punching and for js-libp2p's (the pinned tests/interop version, @libp2p/dcutr) in the same
# NAT bed: a relay (`pylon-peer relay`) on the public segment, two hosts behind routers; one
# dials the other through the relay and DCUtR upgrades the link. Measured on the dialling
# side, from its relayed connection to its first direct one. The goal is a direct connection
# within 2 s of the relayed one. Once with TCP listeners only, for every pair, and once with
# QUIC ones only (js-libp2p with @chainsafe/libp2p-quic), for the pairs a QUIC punch can get
# through (natbed_punchable). js-libp2p dials from fresh ports, so behind most NATs its
# punches cannot work; the table shows what it gets.
#
#   bench/holepunch.sh [BUILD_DIR]      (root; needs nft; js part needs node + tests/interop)
set -uo pipefail
BUILD=$(realpath "${1:-build/dev}")
PEER=$BUILD/pylon-peer
ROOT=$(cd "$(dirname "$0")/.." && pwd)
INTEROP=$ROOT/tests/interop
# js-libp2p counts the documentation range the bed uses by default as not public and will
# not punch towards it, so the public segment here is a range it does count; nothing leaves
# the bed either way (no default routes).
export NATBED_PUB=${NATBED_PUB:-11.22.33}
source "$ROOT/tests/netns/nat_bed.sh"
natbed_available || { echo "holepunch bench: needs root, network namespaces and nft; skipped"; exit 0; }
[[ -x $PEER ]] || { echo "holepunch bench: no $PEER" >&2; exit 1; }
JS=yes
if ! command -v node >/dev/null || [[ ! -d $INTEROP/node_modules/@libp2p/dcutr ]]; then
  JS=no
  echo "holepunch bench: node or tests/interop/node_modules/@libp2p/dcutr missing; ours only"
fi
OUT=$(mktemp -d)
natbed_up
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
wait_for() { # FILE PATTERN TENTHS
  for _ in $(seq "$3"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
field() { sed -n "s/.*\"$2\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" <<<"$1"; }

TYPES=(full-cone address-restricted port-restricted symmetric)
natbed_public relay 10
natbed_spawn relay "$OUT/relay" "$PEER" relay --listen /ip4/0.0.0.0/tcp/4001
wait_for "$OUT/relay" peerId 50 || { echo "relay did not start" >&2; exit 1; }
RID=$(field "$(head -1 "$OUT/relay")" peerId)
RELAY=/ip4/$NATBED_PUB.10/tcp/4001/p2p/$RID

# LANs n (dialling side) and n+1 (dialled side) per pair; ours from 20, js from 60 (over
# QUIC: 100 and 140), so that no run meets another's router state.
PAIRS=()
n=20
for ((i = 0; i < ${#TYPES[@]}; i++)); do
  for ((j = i; j < ${#TYPES[@]}; j++)); do
    PAIRS+=("$n ${TYPES[i]} ${TYPES[j]}")
    n=$((n + 2))
  done
done

# The port part of a transport's listen address.
port_of() { [[ $1 == tcp ]] && echo tcp/4001 || echo udp/4001/quic-v1; }
# start_b IMPL T N, start_a IMPL T N: the ends of pair N with implementation IMPL (ours |
# js) listening on transport T; the dialled side first, the dialling side once the dialled
# one holds a reservation. Output in $OUT/IMPL-T-{a,b}N.
start_b() {
  local impl=$1 t=$2 n=$3 port
  port=$(port_of "$t")
  if [[ $impl == ours ]]; then
    natbed_spawn "b$n" "$OUT/$impl-$t-b$n" "$PEER" punch --listen "/ip4/0.0.0.0/$port" \
      --relay "$RELAY" --timeout 20
  else
    natbed_spawn "b$n" "$OUT/$impl-$t-b$n" node "$INTEROP/punch_peer.mjs" --listen \
      "/ip4/0.0.0.0/$port" --relay "$RELAY" --announce "/ip4/$NATBED_PUB.$((n + 1))/$port" \
      --timeout 20
  fi
}
start_a() {
  local impl=$1 t=$2 n=$3 bid port
  port=$(port_of "$t")
  bid=$(field "$(grep -m1 peerId "$OUT/$impl-$t-b$n")" peerId)
  if [[ $impl == ours ]]; then
    natbed_spawn "a$n" "$OUT/$impl-$t-a$n" "$PEER" punch --listen "/ip4/0.0.0.0/$port" \
      --relay "$RELAY" --dial "$RELAY/p2p-circuit/p2p/$bid" --timeout 16
  else
    natbed_spawn "a$n" "$OUT/$impl-$t-a$n" node "$INTEROP/punch_peer.mjs" --listen \
      "/ip4/0.0.0.0/$port" --relay "$RELAY" --announce "/ip4/$NATBED_PUB.$n/$port" \
      --dial "$RELAY/p2p-circuit/p2p/$bid" --timeout 16
  fi
}
# ms from the relayed connection to the direct one on the dialling side, or "-".
direct_ms() {
  local f=$1 rel dir
  rel=$(grep -m1 '"event":"relayed"' "$f" 2>/dev/null) || { echo -; return; }
  dir=$(grep -m1 '"event":"direct"' "$f" 2>/dev/null) || { echo -; return; }
  [[ $(field "$rel" ok) == true ]] || { echo -; return; }
  echo $(($(field "$dir" tMs) - $(field "$rel" tMs)))
}

# Pair N+OFF of every pair on transport T that T can punch through (all of them for TCP).
run_impl() { # IMPL T OFFSET
  local impl=$1 t=$2 off=$3 p n a b
  local mine=()
  for p in "${PAIRS[@]}"; do
    read -r n a b <<<"$p"
    [[ $t == tcp || $(natbed_punchable "$t" "$a" "$b") == yes ]] && mine+=("$((n + off)) $a $b")
  done
  for p in "${mine[@]}"; do
    read -r n a b <<<"$p"
    natbed_pair "$n" "$a" "$b"
    start_b "$impl" "$t" "$n"
  done
  for p in "${mine[@]}"; do
    read -r n a b <<<"$p"
    wait_for "$OUT/$impl-$t-b$n" '"event":"reserved"' 150 || true
    start_a "$impl" "$t" "$n"
  done
  for p in "${mine[@]}"; do
    read -r n a b <<<"$p"
    wait_for "$OUT/$impl-$t-a$n" '"event":"\(direct\|timeout\)"' 250 || true
  done
}

run_impl ours tcp 0
[[ $JS == yes ]] && run_impl js tcp 40
run_impl ours quic 80
[[ $JS == yes ]] && run_impl js quic 120

# cell T N OFF: "ours js ratio" of pair N on transport T ("n/a" where T cannot punch).
cell() {
  local t=$1 n=$2 off=$3 ours js ratio
  ours=$(direct_ms "$OUT/ours-$t-a$((n + off))")
  js=-
  [[ $JS == yes ]] && js=$(direct_ms "$OUT/js-$t-a$((n + off + 40))")
  ratio=-
  [[ $ours != - && $js != - && $js -gt 0 ]] && ratio=$(awk -v o="$ours" -v j="$js" 'BEGIN { printf "%.2f", o / j }')
  echo "$ours $js $ratio"
}
printf '%-20s %-20s | %-27s | %-27s\n' "" "" "TCP" "QUIC"
printf '%-20s %-20s | %8s %8s %8s | %8s %8s %8s\n' dialler dialled "ours ms" "js ms" ratio \
  "ours ms" "js ms" ratio
declare -A met=() punchable=() jsgot=()
for p in "${PAIRS[@]}"; do
  read -r n a b <<<"$p"
  row=()
  for t in tcp quic; do
    off=0
    [[ $t == quic ]] && off=80
    if [[ $(natbed_punchable "$t" "$a" "$b") == yes ]]; then
      read -r ours js ratio <<<"$(cell "$t" "$n" "$off")"
      punchable[$t]=$((${punchable[$t]:-0} + 1))
      [[ $ours != - && $ours -le 2000 ]] && met[$t]=$((${met[$t]:-0} + 1))
      [[ $js != - ]] && jsgot[$t]=$((${jsgot[$t]:-0} + 1))
    else
      read -r ours js ratio <<<"$(if [[ $t == tcp ]]; then cell tcp "$n" 0; else echo n/a n/a -; fi)"
    fi
    row+=("$ours" "$js" "$ratio")
  done
  printf '%-20s %-20s | %8s %8s %8s | %8s %8s %8s\n' "$a" "$b" "${row[@]}"
done
for t in tcp quic; do
  echo "holepunch: $t: ours direct within 2 s of the relayed connection in ${met[$t]:-0} of ${punchable[$t]:-0} punchable pairs"
  if [[ $JS == yes ]]; then
    echo "holepunch: $t: js-libp2p got a direct connection in ${jsgot[$t]:-0} of ${punchable[$t]:-0} punchable pairs"
  fi
done
if [[ $JS == yes ]]; then
  echo "holepunch: js-libp2p dials QUIC from a client socket apart from its listener and sends no" \
    "datagrams of its own, so like its TCP it only gets past NATs that do not filter by port"
fi
