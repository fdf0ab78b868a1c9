#!/usr/bin/env bash
# The desktop app on a headless X screen: time from start to the page's first state (budget
# 1.5 s), CPU used with the window hidden and no device connected (budget 0.2 % of one core)
# and the memory of the whole app, its web view's processes included. The reference in the
# same run is the floor of any WebKitGTK app (tests/tools/webview_floor.cpp): a window of the
# same size whose one-line page calls the native side once, then hides.
#
#   bench/desktop_idle.sh BUILD_DIR [SECONDS] [STARTS]    (defaults 60 and 5)
set -euo pipefail
# The app looks for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../tests/netns/own_netns.sh" desktop_idle "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [SECONDS] [STARTS]}")
SECS=${2:-60}
STARTS=${3:-5}
source "$(dirname "$0")/../tests/desktop/bed.sh"
source "$(dirname "$0")/../tests/support/agree_legal.sh"
desk_up
desk_wm
export TMPDIR=$(desk_dir)/tmp
mkdir -p "$TMPDIR"
STATE=$XDG_CONFIG_HOME/OrvellaPylon
LOG=$STATE/pylon-linux.log
hz=$(getconf CLK_TCK)

# A process and all its descendants.
tree() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do tree "$p"; done
}
ticks() {
  local t=0 p
  for p in $(tree "$1"); do t=$(( t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0) )); done
  echo $t
}
# Proportional set size of the tree in KiB (shared pages split between their users).
pss() {
  local k=0 p
  for p in $(tree "$1"); do k=$(( k + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0) )); done
  echo $k
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

fresh_state() {
  rm -rf "$STATE"
  mkdir -p "$STATE"
  echo '{"version":1,"settings":{"localOnly":true}}' >"$STATE/pylon-state.json"
  agree_legal "$STATE"  # past the legal gate
}

ours=() floor=()
for _ in $(seq 1 "$STARTS"); do
  fresh_state
  desk_spawn "$(desk_dir)/log/app.out" "$BUILD/ov-pylon"
  desk_until 20 'grep -qs "the page has its first state" "$LOG"'
  ours+=("$(grep -o 'first state, [0-9]*ms' "$LOG" | grep -o '[0-9]*')")
  kill -TERM "$DESK_LAST_PID"; wait "$DESK_LAST_PID" 2>/dev/null || true
  desk_spawn "$(desk_dir)/log/floor.out" "$BUILD/webview-floor"
  desk_until 20 'grep -q "first call" "$(desk_dir)/log/floor.out"'
  floor+=("$(grep -o '[0-9]* ms' "$(desk_dir)/log/floor.out" | grep -o '[0-9]*')")
  kill -TERM "$DESK_LAST_PID"; wait "$DESK_LAST_PID" 2>/dev/null || true
done
start=$(printf '%s\n' "${ours[@]}" | median)
start_ref=$(printf '%s\n' "${floor[@]}" | median)

# At rest: ours with its window closed (hidden), the floor with its window hidden.
fresh_state
desk_spawn "$(desk_dir)/log/app.out" "$BUILD/ov-pylon"
APP=$DESK_LAST_PID
desk_until 20 'grep -qs "the page has its first state" "$LOG"'
sleep 2
win=$(desk_window_visible "OV Pylon" | head -n 1)
xdotool windowactivate --sync "$win" key --clearmodifiers ctrl+w
desk_until 5 '! desk_window_visible "OV Pylon" >/dev/null'
desk_spawn "$(desk_dir)/log/floor.out" "$BUILD/webview-floor"
FLOOR=$DESK_LAST_PID
desk_until 20 'grep -q "first call" "$(desk_dir)/log/floor.out"'
sleep 3  # both settle
a0=$(ticks "$APP") f0=$(ticks "$FLOOR")
declare -A each
for p in $(tree "$APP"); do each[$p]=$(awk '{ print $14 + $15 }' "/proc/$p/stat"); done
sleep "$SECS"
a1=$(ticks "$APP") f1=$(ticks "$FLOOR")
app_pss=$(pss "$APP") floor_pss=$(pss "$FLOOR")
app_procs=$(tree "$APP" | wc -l) floor_procs=$(tree "$FLOOR" | wc -l)
if [[ -n ${DESKTOP_IDLE_DETAIL:-} ]]; then
  for p in $(tree "$APP"); do
    echo "  $(cat "/proc/$p/comm"): $(( $(awk '{ print $14 + $15 }' "/proc/$p/stat") - ${each[$p]:-0} )) ticks"
  done
fi

awk -v s="$start" -v sr="$start_ref" -v n="$STARTS" -v a=$((a1 - a0)) -v f=$((f1 - f0)) \
  -v hz="$hz" -v secs="$SECS" -v ap="$app_pss" -v fp="$floor_pss" -v an="$app_procs" -v fn="$floor_procs" 'BEGIN {
  printf "start to first state: %d ms (median of %d; budget 1500) | floor %d ms | ratio %.2f\n", s, n, sr, s / sr
  ca = 100 * a / hz / secs; cf = 100 * f / hz / secs
  printf "idle CPU, window hidden, %d s: %.3f %% of a core (budget 0.2) | floor %.3f %%\n", secs, ca, cf
  printf "idle memory (PSS of %d processes): %.1f MiB | floor %.1f MiB (%d processes) | ratio %.2f\n", an, ap / 1024, fp / 1024, fn, ap / fp
}'
