#!/usr/bin/env bash
# The headless app at rest: time from start to its first line (budget 300 ms), CPU used over
# a quiet stretch with nothing paired (budget 0.1 % of one core) and its resident memory. The
# reference in the same run is `sleep`, the floor of any process that is started and then
# waits: its start time and CPU are what the machine charges for nothing.
#
#   bench/app_idle.sh BUILD_DIR [SECONDS]    (default 60)
set -euo pipefail
# Its programs look for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../tests/netns/own_netns.sh" app_idle "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [SECONDS]}")
SECS=${2:-60}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/app-idle.XXXXXX")
PID=
trap '[[ -n $PID ]] && kill -9 $PID 2>/dev/null; rm -rf "$WORK"' EXIT
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config TMPDIR=$WORK/tmp
# The app opens a window when it finds a display; this is the terminal mode.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$TMPDIR" "$XDG_CONFIG_HOME/OrvellaPylon"
echo '{"version":1,"settings":{"localOnly":true}}' >"$XDG_CONFIG_HOME/OrvellaPylon/pylon-state.json"
# Past the legal gate.
source "$(dirname "$0")/../tests/support/agree_legal.sh"
agree_legal "$XDG_CONFIG_HOME/OrvellaPylon"
mkfifo "$WORK/in"
exec 3<>"$WORK/in"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

t0=$(date +%s%N)
"$BUILD/ov-pylon" <&3 >"$WORK/out" 2>&1 &
PID=$!
until [[ -s $WORK/out ]]; do sleep 0.002; done
t1=$(date +%s%N)
start_ms=$(( (t1 - t0) / 1000000 ))
t0=$(date +%s%N)
sleep 0 & wait $!
ref_ms=$(( ($(date +%s%N) - t0) / 1000000 ))

sleep 2  # let start-up work settle
c0=$(ticks $PID)
sleep "$SECS"
c1=$(ticks $PID)
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$PID/status")
kill -INT $PID
wait $PID || true
PID=

pct=$(awk -v d=$((c1 - c0)) -v hz="$hz" -v s="$SECS" 'BEGIN { printf "%.3f", 100 * d / hz / s }')
echo "start to first line: ${start_ms} ms (reference: a process start ${ref_ms} ms); budget 300 ms, ratio $(awk -v a=$start_ms 'BEGIN { printf "%.2f", a / 300 }')"
echo "idle CPU over ${SECS} s: ${pct} % of one core; budget 0.1 %, ratio $(awk -v p=$pct 'BEGIN { printf "%.2f", p / 0.1 }')"
echo "idle RSS: $((rss / 1024)) MiB"
