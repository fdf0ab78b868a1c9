#!/usr/bin/env bash
# run_in_netns.sh PROGRAM [ARGS...]: runs a test program in a network namespace of its own
# with loopback only, for unit tests whose nodes are not local-only (they may listen, look
# for relays or answer dial-backs, and must never do so on the machine's own network).
# Exits 0 with a "skipped" line when namespaces cannot be made.
set -euo pipefail
if [[ -z ${PYLON_OWN_NETNS:-} ]]; then
  unshare -n true 2>/dev/null || { echo "$(basename "$1"): cannot make a network namespace; skipped"; exit 0; }
  exec unshare -n env PYLON_OWN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
exec "$@"
