#!/usr/bin/env bash
# How long a device behind NAT takes to get its relay reservation and its paired connection
# back after its machine moves to another LAN (goal: within 30 s), in the NAT bed of
# tests/conformance/internet_reconnect_test.sh, which measures one move per run. The
# reference from the same runs is the time the same two devices take to find each other
# after both restart, which includes the relay client's boot delay; the ratio is the move's
# time to it. $1 is the build directory; NETCHANGE_ROUNDS rounds (3 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
if [ ! -x "$build/pylon-peer" ] || ! command -v nft >/dev/null || ! ip netns list >/dev/null 2>&1; then
  echo "netchange_relay skipped (needs $build/pylon-peer, root, network namespaces and nft)"
  exit 0
fi
rounds=${NETCHANGE_ROUNDS:-3}
link=() circuit=() restart=()
for _ in $(seq "$rounds"); do
  out=$(RESTORE_BOUND=60 bash tests/conformance/internet_reconnect_test.sh "$build" 2>&1) || {
    echo "$out" | tail -n 40
    exit 1
  }
  case $out in *skipped*) echo "netchange_relay skipped: $out"; exit 0 ;; esac
  restart+=("$(sed -n 's/.*restarted in \([0-9.]*\) s.*/\1/p' <<<"$out")")
  link+=("$(sed -n 's/.*connection back in \([0-9.]*\) s.*/\1/p' <<<"$out")")
  circuit+=("$(sed -n 's/.*circuit reachable by \([0-9.]*\) s.*/\1/p' <<<"$out")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
l=$(median "${link[@]}")
c=$(median "${circuit[@]}")
r=$(median "${restart[@]}")
echo "network change behind NAT, own relay, $rounds rounds (medians)"
echo "  paired connection back after the move:  $l s (goal < 30 s)$(awk "BEGIN{if ($l >= 30) print \"  OVER THE GOAL\"}")"
echo "  relay circuit reachable after the move: $c s"
echo "  reference, both devices restarted:      $r s"
echo "  ratio move/restart:                     $(awk "BEGIN{printf \"%.2f\", $l / $r}")"
