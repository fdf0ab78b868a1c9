#!/usr/bin/env bash
# Runs every libFuzzer target for a few seconds from its seed corpus; any crash fails.
set -euo pipefail
dir=${1:-build/fuzz}
seconds=${2:-20}
status=0
for bin in "$dir"/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$work" $seeds >"$work.log" 2>&1; then
    tail -40 "$work.log"
    echo "fuzz: $name FAILED"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
