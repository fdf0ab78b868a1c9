#!/usr/bin/env bash
# Runs every benchmark in bench/ that has been built, then the js-libp2p comparison when node
# and the interop packages (tests/interop, `make interop` installs them) are there. Each prints
# its own figures and the ratio of ours to the reference measured in the same run.
#
#   scripts/bench.sh              (BENCH_BUILD_DIR picks another build than build/dev)
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
build="${BENCH_BUILD_DIR:-build/dev}"
ran=0
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
  ran=1
done
for b in bench/*.sh; do
  echo "== $(basename "$b" .sh)"
  bash "$b" "$build"
  ran=1
done
if command -v node >/dev/null && [ -d tests/interop/node_modules ] && [ -x "$build/pylon-peer" ]; then
  echo "== js_throughput"
  PYLON_PEER="$(realpath "$build/pylon-peer")" node bench/js_throughput.mjs
  ran=1
else
  echo "== js_throughput skipped (needs node, tests/interop/node_modules and $build/pylon-peer)"
fi
[ "$ran" = 1 ] || echo "no benchmarks built yet"
