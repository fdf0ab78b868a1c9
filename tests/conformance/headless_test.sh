#!/usr/bin/env bash
# The desktop app without a display, driven from its terminal as a person on a headless
# machine would: it first shows the legal documents and quits on any answer but "accept"
# without opening a log, a node or a socket; "accept" saves the agreement and starts a fresh
# copy past the gate. Then it shows the code, shares a folder, opens pairing; a main-app identity
# (pylon-peer) pairs by that code over loopback and lists the folder through OpenSSH sftp.
# A second launch only surfaces the first; Ctrl-C (SIGINT) quits and the state keeps the
# folder. Usage: headless_test.sh BUILD_DIR.
set -uo pipefail
# Its programs look for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../netns/own_netns.sh" headless "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/headless.XXXXXX")
APP=
cleanup() {
  [[ -n $APP ]] && kill -9 "$APP" 2>/dev/null
  # A copy started by the gate is no child of ours: find it by the socket it holds.
  local fresh
  fresh=$(ss -xlpn 2>/dev/null | grep -F "${SOCK:-/nonexistent}" | grep -o 'pid=[0-9]*' | cut -d= -f2)
  [[ -n $fresh ]] && kill -9 $fresh 2>/dev/null
  exec 3>&- 4>&- 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "headless: $*" >&2
  echo "--- app output:" >&2
  cat "$WORK/out" >&2
  exit 1
}
source "$(dirname "$0")/../support/waitfor.sh"

export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config TMPDIR=$WORK/tmp
# The app opens a window when it finds a display; this is the terminal mode.
unset DISPLAY WAYLAND_DISPLAY
STATE=$XDG_CONFIG_HOME/OrvellaPylon
mkdir -p "$HOME" "$TMPDIR" "$STATE" "$WORK/Projects" "$WORK/client"
echo hello >"$WORK/Projects/readme.txt"
# Local-network only: the test never reaches beyond loopback.
echo '{"version":1,"settings":{"localOnly":true}}' >"$STATE/pylon-state.json"

SOCK=$TMPDIR/orvella-pylon-$(id -u).sock
LOG=$STATE/pylon-linux.log

# The legal gate. Any other answer, or the end of the input, quits with status 0 before
# anything is logged or listened on.
for answer in "no thanks" ""; do
  if [[ -n $answer ]]; then echo "$answer"; fi |
    timeout 10 "$BUILD/ov-pylon" >"$WORK/out" 2>&1 || fail "the gate did not end with status 0 ('$answer')"
  grep -q "^  Terms of Service, version [0-9]" "$WORK/out" || fail "the gate lacks the documents"
  grep -q "https://" "$WORK/out" || fail "the gate does not say where to read the documents"
  grep -q "listening on\|Connecting code" "$WORK/out" && fail "the app started past the gate"
  for f in pylon-linux.log identity.key legal-acceptance.json; do
    [[ ! -e $STATE/$f ]] || fail "the gate left $f"
  done
  [[ ! -e $SOCK ]] || fail "the gate kept the single-instance socket"
done
# "accept": the gate process ends and a fresh copy (same terminal) starts and listens.
mkfifo "$WORK/gate-in"
"$BUILD/ov-pylon" <"$WORK/gate-in" >"$WORK/out" 2>&1 &
GATE=$!
exec 4>"$WORK/gate-in"
waitfor "$WORK/out" 'Type "accept"' || fail "no gate prompt"
echo accept >&4
wait "$GATE" || fail "the gate ended with status $? after accept"
grep -q '"product": "pylon"' "$STATE/legal-acceptance.json" || fail "the agreement was not saved"
waitfor_re "$WORK/out" "^Connecting code: " || fail "the fresh copy did not start after accept"
grep -q "listening on" "$WORK/out" || fail "the fresh copy does not listen"
echo quit >&4
for _ in $(seq 1 100); do
  [[ -e $SOCK ]] || break
  sleep 0.05
done
[[ ! -e $SOCK ]] || fail "the fresh copy did not quit"
exec 4>&-

mkfifo "$WORK/in"
"$BUILD/ov-pylon" <"$WORK/in" >"$WORK/out" 2>&1 &
APP=$!
exec 3>"$WORK/in"

waitfor_re "$WORK/out" "^Connecting code: " || fail "no connecting code"
CODE=$(grep -m1 "^Connecting code: " "$WORK/out" | cut -d' ' -f3)
ADDR=$(grep -o '/ip4/127\.0\.0\.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*' "$WORK/out" | head -n 1)
[[ -n $ADDR ]] || fail "no loopback address printed"

echo "add $WORK/Projects" >&3
waitfor "$WORK/out" "Projects (read-only) $WORK/Projects" || fail "folder not added"
echo "open" >&3
waitfor_re "$WORK/out" "^Pairing window open" || fail "pairing did not open"

"$BUILD/pylon-peer" pair "$ADDR" "$CODE" --state "$WORK/client" >"$WORK/pair.out" 2>&1 ||
  fail "pairing failed: $(cat "$WORK/pair.out")"
waitfor_re "$WORK/out" "^Paired with " || fail "the pairing was not shown"

LISTING=$(printf 'ls /Projects\n' |
  sftp -q -b - -D "$BUILD/pylon-peer sftp $ADDR --state $WORK/client" 2>&1) ||
  fail "sftp failed: $LISTING"
grep -q "readme.txt" <<<"$LISTING" || fail "sftp listing lacks the file: $LISTING"

# A second copy surfaces the first and exits 0 without writing anything.
before=$(stat -c %s "$LOG")
timeout 5 "$BUILD/ov-pylon" </dev/null >"$WORK/second.out" 2>&1 || fail "second launch failed"
[[ ! -s $WORK/second.out ]] || fail "second launch printed: $(cat "$WORK/second.out")"
[[ $(stat -c %s "$LOG") == "$before" ]] || fail "second launch wrote to the log"

kill -INT "$APP"
for _ in $(seq 1 60); do
  kill -0 "$APP" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$APP" 2>/dev/null && fail "Ctrl-C did not quit within 3 s"
wait "$APP"
status=$?
APP=
[[ $status == 0 ]] || fail "exit status $status after Ctrl-C"
grep -q '"path":"'"$WORK/Projects"'"' "$STATE/pylon-state.json" || fail "state lacks the folder"
grep -q "pylon started" "$LOG" || fail "log lacks the startup line"
echo "headless: ok"
