#!/usr/bin/env bash
# Pairing outward from the command line, over loopback: `pylon-peer serve --product orvella`
# shows a code and answers pairing as the main app does; `pylon-peer connect` is a Pylon
# that finds it through a planted local-network sighting, and `pair-link` pairs through its
# address. Usage: connect_code_test.sh BUILD_DIR.
set -uo pipefail
# Its programs look for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../netns/own_netns.sh" connect_code "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
PEER=$BUILD/pylon-peer
WORK=$(mktemp -d "${TMPDIR:-/tmp}/connect-code.XXXXXX")
SERVE=
cleanup() {
  [[ -n $SERVE ]] && kill "$SERVE" 2>/dev/null && wait "$SERVE" 2>/dev/null
  exec 3>&- 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "connect-code: $*" >&2
  echo "--- serve output:" >&2
  cat "$WORK/serve.out" >&2
  exit 1
}
source "$(dirname "$0")/../support/waitfor.sh"
# expect NAME WANT_STATUS WANT_TEXT CMD...: runs a command and checks its status and that its
# output holds WANT_TEXT.
expect() {
  local name=$1 want=$2 text=$3
  shift 3
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  local status=$?
  [[ $status == "$want" ]] || fail "$name: exit $status, want $want: $(cat "$WORK/$name.out" "$WORK/$name.err")"
  grep -qF -- "$text" "$WORK/$name.out" || fail "$name: output lacks $text: $(cat "$WORK/$name.out")"
}

CODE=7K3M-Q9XW-TR2A
LOOP=/ip4/127.0.0.1/tcp/0

expect serve-help 0 "--product NAME" "$PEER" serve --help

mkfifo "$WORK/in"
"$PEER" serve --state "$WORK/main" --code "$CODE" --open-pairing --local-only --no-mdns --listen "$LOOP" \
  --product orvella --name Studio <"$WORK/in" >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVE=$!
exec 3>"$WORK/in"
waitfor "$WORK/serve.out" '"peerId"' || fail "serve did not start"
ID=$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/serve.out")
ADDR=$(grep -o '/ip4/127\.0\.0\.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*' "$WORK/serve.out" | head -n 1)
[[ -n $ID && -n $ADDR ]] || fail "no peer id or loopback address printed"
SIGHTING="$ID=${ADDR%/p2p/*}"

# Nobody seen: the sentence for that, after the timeout.
expect nobody 1 '"error":"no device found — ' \
  "$PEER" connect "$CODE" --local-only --no-mdns --listen "$LOOP" --timeout 1.2
# Seen, but showing another code: the device is tried once and the sentence quotes why.
expect wrong 1 'then try again (the connection reported: wrong connecting code)"' \
  "$PEER" connect 7K3M-Q9XW-TR2B --local-only --no-mdns --listen "$LOOP" --timeout 2.5 --sighting "$SIGHTING"
[[ $(grep -c "pair error" "$WORK/wrong.err") == 1 ]] || fail "wrong code tried more than once: $(cat "$WORK/wrong.err")"
grep -qF '"kind":""' "$WORK/wrong.out" || fail "a local device's refusal set a kind: $(cat "$WORK/wrong.out")"
# The right code pairs, and the other side says so.
expect right 0 "\"ok\":true,\"peer\":\"$ID\",\"name\":\"Studio\"" \
  "$PEER" connect "$CODE" --state "$WORK/pylon" --local-only --no-mdns --listen "$LOOP" --timeout 10 \
  --sighting "$SIGHTING"
SELF=$(sed -n 's/.*"self":"\([^"]*\)".*/\1/p' "$WORK/right.out")
waitfor "$WORK/serve.out" "\"event\":\"paired\",\"peer\":\"$SELF\"" || fail "serve did not report the pairing"

# Through the address instead of the code search, after the window is opened again.
echo open-pairing >&3
waitfor "$WORK/serve.out" '"command":"open-pairing","ok":true' || fail "window did not open"
expect by-addr 0 "\"ok\":true,\"peer\":\"$ID\"" \
  "$PEER" pair-link "$ADDR" --code "$CODE" --local-only --no-mdns --listen "$LOOP" --timeout 10
expect own-link 1 '"error":"that link points back at this device"' \
  "$PEER" pair-link "$(sed 's|/p2p/.*||' <<<"$ADDR")/p2p/$SELF" --code "$CODE" \
  --state "$WORK/pylon" --local-only --no-mdns --listen "$LOOP"
# Loopback is neither public nor a relay: no link to show.
expect no-link 1 '"error":"no direct link — ' "$PEER" link --local-only --no-mdns --listen "$LOOP"
echo "connect-code: ok"
