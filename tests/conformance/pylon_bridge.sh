#!/usr/bin/env bash
# Starts a headless Pylon serving the given folders and pairs a main-app identity with it
# (once per state root), then runs one pylon-peer client command against it. Used as the
# server command of the conformance scripts, so stock clients reach our servers through a
# real libp2p connection.
#
#   pylon_bridge.sh BUILD_DIR STATE_ROOT CLIENT_COMMAND NAME=PATH[:rw]... [-- ARGS...]
#
# CLIENT_COMMAND is a pylon-peer command (sftp or webdav); it gets the address, then ARGS
# and --state <client state>. stdin and stdout belong to the client command; the server's
# output goes to files in STATE_ROOT.
set -euo pipefail

BUILD=$1 ROOT=$2 CMD=$3
shift 3
SHARES=()
while (($# > 0)) && [[ $1 != "--" ]]; do
  SHARES+=(--share "$1")
  shift
done
(($# > 0)) && shift
PEER="$BUILD/pylon-peer"
mkdir -p "$ROOT/server" "$ROOT/client"
OUT="$ROOT/serve.$$.out"

"$PEER" serve --state "$ROOT/server" --open-pairing --local-only --no-mdns \
  --listen /ip4/127.0.0.1/tcp/0 "${SHARES[@]}" >"$OUT" 2>>"$ROOT/serve.err" </dev/null &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; rm -f "$OUT"' EXIT

for _ in $(seq 1 200); do
  [[ -s "$OUT" ]] && break
  sleep 0.05
done
FIRST=$(head -n 1 "$OUT")
ADDR=$(grep -o '"/ip4/127\.0\.0\.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*"' <<<"$FIRST" | head -n 1 | tr -d '"')
CODE=$(grep -o '"code":"[^"]*"' <<<"$FIRST" | cut -d'"' -f4)
[[ -n "$ADDR" && -n "$CODE" ]] || { echo "bridge: the server did not start: $FIRST" >&2; exit 1; }

if [[ ! -f "$ROOT/client/.paired" ]]; then
  "$PEER" pair "$ADDR" "$CODE" --state "$ROOT/client" >"$ROOT/pair.out" 2>&1 ||
    { echo "bridge: pairing failed: $(cat "$ROOT/pair.out")" >&2; exit 1; }
  touch "$ROOT/client/.paired"
fi

"$PEER" "$CMD" "$ADDR" "$@" --state "$ROOT/client"
