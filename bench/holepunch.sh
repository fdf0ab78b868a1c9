#!/usr/bin/env bash
# Time from a relayed connection to a direct one, per pair of NAT types, for our hole
# punching and for js-libp2p's (the pinned tests/interop version, @libp2p/dcutr) in the same
# NAT bed: a relay (`pylon-peer relay`) on the public segment, two hosts behind routers; one
# dials the other through the relay and DCUtR upgrades the link. Measured on the dialling
# side, from its relayed connection to its first direct one. The goal is a direct connection
# within 2 s of the relayed one. js-libp2p dials from fresh ports, so behind most NATs its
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

# LANs n (dialling side) and n+1 (dialled side) per pair; ours from 20, js from 60, so that
# neither run meets the other's router state.
PAIRS=()
n=20
for ((i = 0; i < ${#TYPES[@]}; i++)); do
  for ((j = i; j < ${#TYPES[@]}; j++)); do
    PAIRS+=("$n ${TYPES[i]} ${TYPES[j]}")
    n=$((n + 2))
  done
done

# run_side IMPL N: both ends of pair N with implementation IMPL (ours | js); the dialled side
# first, the dialling side once the dialled one holds a reservation.
start_b() {
  local impl=$1 n=$2
  if [[ $impl == ours ]]; then
    natbed_spawn "b$n" "$OUT/$impl-b$n" "$PEER" punch --listen /ip4/0.0.0.0/tcp/4001 \
      --relay "$RELAY" --timeout 20
  else
    natbed_spawn "b$n" "$OUT/$impl-b$n" node "$INTEROP/punch_peer.mjs" --listen \
      /ip4/0.0.0.0/tcp/4001 --relay "$RELAY" --announce "/ip4/$NATBED_PUB.$((n + 1))/tcp/4001" \
      --timeout 20
  fi
}
start_a() {
  local impl=$1 n=$2 bid
  bid=$(field "$(grep -m1 peerId "$OUT/$impl-b$n")" peerId)
  if [[ $impl == ours ]]; then
    natbed_spawn "a$n" "$OUT/$impl-a$n" "$PEER" punch --listen /ip4/0.0.0.0/tcp/4001 \
      --relay "$RELAY" --dial "$RELAY/p2p-circuit/p2p/$bid" --timeout 16
  else
    natbed_spawn "a$n" "$OUT/$impl-a$n" node "$INTEROP/punch_peer.mjs" --listen \
      /ip4/0.0.0.0/tcp/4001 --relay "$RELAY" --announce "/ip4/$NATBED_PUB.$n/tcp/4001" \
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

run_impl() { # IMPL OFFSET
  local impl=$1 off=$2 p n a b
  for p in "${PAIRS[@]}"; do
    read -r n a b <<<"$p"
    natbed_pair $((n + off)) "$a" "$b"
    start_b "$impl" $((n + off))
  done
  for p in "${PAIRS[@]}"; do
    read -r n a b <<<"$p"
    n=$((n + off))
    wait_for "$OUT/$impl-b$n" '"event":"reserved"' 150 || true
    start_a "$impl" "$n"
  done
  for p in "${PAIRS[@]}"; do
    read -r n a b <<<"$p"
    wait_for "$OUT/$impl-a$((n + off))" '"event":"\(direct\|timeout\)"' 250 || true
  done
}

run_impl ours 0
[[ $JS == yes ]] && run_impl js 40

printf '%-20s %-20s %12s %12s %8s\n' dialler dialled "ours (ms)" "js (ms)" ratio
met=0 punchable=0
for p in "${PAIRS[@]}"; do
  read -r n a b <<<"$p"
  ours=$(direct_ms "$OUT/ours-a$n")
  js=-
  [[ $JS == yes ]] && js=$(direct_ms "$OUT/js-a$((n + 40))")
  ratio=-
  [[ $ours != - && $js != - && $js -gt 0 ]] && ratio=$(awk -v o="$ours" -v j="$js" 'BEGIN { printf "%.2f", o / j }')
  printf '%-20s %-20s %12s %12s %8s\n' "$a" "$b" "$ours" "$js" "$ratio"
  if [[ $a == symmetric || $b == symmetric ]] &&
    [[ $a == port-restricted || $b == port-restricted || ($a == symmetric && $b == symmetric) ]]; then
    continue
  fi
  punchable=$((punchable + 1))
  [[ $ours != - && $ours -le 2000 ]] && met=$((met + 1))
done
echo "holepunch: ours direct within 2 s of the relayed connection in $met of $punchable punchable pairs"
