#!/usr/bin/env bash
# Runs every benchmark in bench/ that has been built. Each prints its own figures and the
# ratio of ours to the reference measured in the same run.
set -euo pipefail
shopt -s nullglob
ran=0
for b in build/dev/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
  ran=1
done
[ "$ran" = 1 ] || echo "no benchmarks built yet"
