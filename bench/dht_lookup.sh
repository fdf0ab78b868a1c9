#!/usr/bin/env bash
# The DHT code lookup benchmark (bench/dht_lookup.mjs) when node and the interop packages are
# there; $1 is the build directory. Its Pylons are not local-only, so it runs in a network
# namespace of its own with loopback only.
set -euo pipefail
source "$(dirname "$0")/../tests/netns/own_netns.sh" dht_lookup "$0" "$@"
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
if ! command -v node >/dev/null || [ ! -d tests/interop/node_modules ] || [ ! -x "$build/pylon-peer" ]; then
  echo "dht_lookup skipped (needs node, tests/interop/node_modules and $build/pylon-peer)"
  exit 0
fi
PYLON_PEER="$(realpath "$build/pylon-peer")" node bench/dht_lookup.mjs "${DHT_ROUNDS:-5}"
