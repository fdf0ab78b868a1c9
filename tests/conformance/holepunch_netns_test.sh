#!/usr/bin/env bash
# Hole punching through every pair of NAT types, once with TCP listeners only and once with
# QUIC ones only: a relay on the public segment, two hosts behind routers, each running
# `pylon-peer punch` with a reservation on the relay; one dials the other through the relay
# and the upgrade must end on a direct connection of the listeners' transport where the
# NATs allow it (natbed_punchable). All pairs run at once.
# Usage: holepunch_netns_test.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: holepunch_netns_test.sh BUILD_DIR}
PEER=$BUILD/pylon-peer
HERE=$(cd "$(dirname "$0")/../netns" && pwd)
source "$HERE/nat_bed.sh"
natbed_available || { echo "holepunch: needs root, network namespaces and nft; skipped"; exit 0; }
OUT=$(mktemp -d)
fail() { echo "holepunch: FAIL: $*" >&2; exit 1; }
wait_for() { # FILE PATTERN TENTHS
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

TYPES=(full-cone address-restricted port-restricted symmetric)

natbed_up
# After natbed_up, which sets a trap of its own.
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
natbed_public relay 10
natbed_spawn relay "$OUT/relay" "$PEER" relay --listen /ip4/0.0.0.0/tcp/4001
wait_for "$OUT/relay" peerId 50 || fail "relay did not start: $(cat "$OUT/relay")"
RID=$(head -1 "$OUT/relay" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
RELAY=/ip4/203.0.113.10/tcp/4001/p2p/$RID

# Every unordered pair on each transport (LAN n for the dialling side, n+1 for the dialled
# one), and for QUIC the pairs whose orientation matters to it the other way round too.
PAIRS=()
n=20
for t in tcp quic; do
  for ((i = 0; i < ${#TYPES[@]}; i++)); do
    for ((j = i; j < ${#TYPES[@]}; j++)); do
      PAIRS+=("$n $t ${TYPES[i]} ${TYPES[j]}")
      n=$((n + 2))
    done
  done
done
PAIRS+=("$n quic symmetric full-cone" "$((n + 2)) quic symmetric address-restricted")
listen_of() { [[ $1 == tcp ]] && echo /ip4/0.0.0.0/tcp/4001 || echo /ip4/0.0.0.0/udp/4001/quic-v1; }

for p in "${PAIRS[@]}"; do
  read -r n t a b <<<"$p"
  natbed_pair "$n" "$a" "$b"
  natbed_spawn "b$n" "$OUT/b$n" "$PEER" punch --listen "$(listen_of "$t")" --relay "$RELAY" \
    --timeout 14
done
for p in "${PAIRS[@]}"; do
  read -r n t a b <<<"$p"
  wait_for "$OUT/b$n" '"reserved"' 80 || fail "$b: no reservation: $(cat "$OUT/b$n")"
  BID=$(head -1 "$OUT/b$n" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
  natbed_spawn "a$n" "$OUT/a$n" "$PEER" punch --listen "$(listen_of "$t")" --relay "$RELAY" \
    --dial "$RELAY/p2p-circuit/p2p/$BID" --timeout 12
done

for p in "${PAIRS[@]}"; do
  read -r n t a b <<<"$p"
  wait_for "$OUT/a$n" '"event":"\(direct\|timeout\)"' 160 || true
  wait_for "$OUT/b$n" '"event":"\(direct\|timeout\)"' 40 || true
done

printf '%-5s %-20s %-20s %-8s %-8s %s\n' via dialler dialled expect got "direct address"
bad=0
for p in "${PAIRS[@]}"; do
  read -r n t a b <<<"$p"
  want=$(natbed_punchable "$t" "$a" "$b")
  got=no
  if grep -q '"event":"direct"' "$OUT/a$n" && grep -q '"event":"direct"' "$OUT/b$n"; then got=yes; fi
  addr=$( (grep '"event":"direct"' "$OUT/a$n" || true) | sed -n 's/.*"addr":"\([^"]*\)".*/\1/p' | head -1)
  printf '%-5s %-20s %-20s %-8s %-8s %s\n' "$t" "$a" "$b" "$want" "$got" "${addr:--}"
  # Each side names the transport of the connection it traced as direct, and it is the one
  # its listeners speak.
  wrong=$(grep -h '"transport"' "$OUT/a$n" "$OUT/b$n" | grep -v "\"transport\":\"$t\"" || true)
  if [[ $got != "$want" || -n $wrong ]]; then
    bad=1
    echo "--- $a side:"; cat "$OUT/a$n"; echo "--- $b side:"; cat "$OUT/b$n"
  fi
done
[[ $bad == 0 ]] || fail "matrix differs from the expected one"
echo "holepunch: done"
