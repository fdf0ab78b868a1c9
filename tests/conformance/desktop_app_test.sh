#!/usr/bin/env bash
# The desktop app as a person meets it, on a headless X screen with private buses and fake
# desktop services: without an agreement to the legal documents only the gate window shows
# (no log, no node), Ctrl+Q ends it and "I agree" saves the agreement and starts a fresh copy
# with the main window; then the window maps and shows the live page, which follows the desktop's
# light and dark style; the tray item registers with
# its menu; a main-app identity (pylon-peer) pairs by the code the page opened for, and the
# page shows the device; a clipboard item it sends raises a notification; the tray's
# clipboard entry switches sharing; a folder chosen in the picker is shared; closing the window hides it, and the tray's Open and a
# second launch bring it back; logind's sleep and wake reach the app, which holds a delay inhibitor while awake;
# a clipboard change made by another program is seen; launch at login writes and removes
# its autostart entry; the tray's Quit ends the app through the orderly quit. Screenshots
# go to BUILD_DIR/desktop-shots. Usage: desktop_app_test.sh BUILD_DIR.
set -euo pipefail
# The app looks for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../netns/own_netns.sh" desktop "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool dbus-daemon import openbox; do
  command -v "$tool" >/dev/null || { echo "desktop: $tool is missing; skipped"; exit 0; }
done
source "$HERE/../desktop/bed.sh"
desk_up
desk_wm
SHOTS=$BUILD/desktop-shots
mkdir -p "$SHOTS"
STATE=$XDG_CONFIG_HOME/OrvellaPylon
LOG=$STATE/pylon-linux.log
CLIENT=$(desk_dir)/client
OUT=$(desk_dir)/log/app.out
export TMPDIR=$(desk_dir)/tmp PYLON_DEBUG=1
mkdir -p "$STATE" "$CLIENT" "$TMPDIR"
CODE=7K3M-9QXD-2RTB
# Local network only, and a stored code, so the test knows what the page shows.
echo "{\"version\":1,\"code\":\"$CODE\",\"settings\":{\"localOnly\":true}}" >"$STATE/pylon-state.json"

fail() {
  echo "desktop: $*" >&2
  echo "--- app output:" >&2; cat "$OUT" >&2 || true
  echo "--- log:" >&2; tail -n 40 "$LOG" >&2 || true
  desk_shot "$SHOTS/failure.png" >/dev/null 2>&1 && echo "--- screen: $SHOTS/failure.png" >&2
  exit 1
}
# The tray menu's entries, one label a line (separators as "-").
menu() {
  desk_tray_menu | /usr/bin/python3 -c 'import json, sys
for e in json.load(sys.stdin): print("-" if e["type"] == "separator" else e["label"])'
}
# The window's id, once it is viewable.
window() { desk_window_visible "OV Pylon" | head -n 1; }
# shot NAME: the window as it is on the screen, into the screenshot folder.
shot() { import -window "$(window)" "$SHOTS/$1.png"; }
# The page's background below the cards: "dark" or "light".
shade() {
  convert "$SHOTS/$1.png" -crop 1x1+440+700 -colorspace Gray -format '%[fx:mean < 0.5 ? 1 : 0]' info: |
    sed 's/1/dark/; s/0/light/'
}
# click X Y: a left click at window coordinates.
click() {
  xdotool mousemove --window "$(window)" "$1" "$2"
  sleep 0.2  # the page sees the pointer arrive, then the press
  xdotool click 1
}

SOCK=$TMPDIR/orvella-pylon-$(id -u).sock
# The pid of the copy holding the single-instance socket.
holder() { ss -xlpn 2>/dev/null | grep -F "$SOCK" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2; }
# gate_window: the gate's window id once it maps at its own size.
gate_window() {
  local id
  id=$(window) || return 1
  xdotool getwindowgeometry --shell "$id" | grep -qx 'WIDTH=680' && echo "$id"
}
echo "desktop: the legal gate"
desk_spawn "$OUT" "$BUILD/ov-pylon"
APP=$DESK_LAST_PID
desk_until 15 'gate_window >/dev/null' || fail "the gate window did not map"
sleep 2  # the page asks for the documents
import -window "$(gate_window)" "$SHOTS/legal-gate.png"
[[ ! -e $LOG && ! -e $STATE/identity.key ]] || fail "the gate opened the log or made a node"
# A second launch only asks the gate to come to the front.
timeout 10 "$BUILD/ov-pylon" >"$(desk_dir)/log/second-gate.out" 2>&1 || fail "a second launch at the gate failed"
gate_window >/dev/null || fail "a second launch at the gate took the gate away"
xdotool windowactivate --sync "$(gate_window)" key --clearmodifiers ctrl+q
desk_until 5 '! kill -0 "$APP" 2>/dev/null' || fail "Ctrl+Q did not end the gate"
[[ ! -e $STATE/legal-acceptance.json && ! -e $SOCK ]] || fail "the gate left the record or the socket"

desk_spawn "$OUT" "$BUILD/ov-pylon"
APP=$DESK_LAST_PID
desk_until 15 'gate_window >/dev/null' || fail "the gate window did not map again"
sleep 2
# Shift+Tab from the top of the page reaches its last control, "I agree".
xdotool windowactivate --sync "$(gate_window)" key --clearmodifiers shift+Tab
sleep 0.3
xdotool key --clearmodifiers Return
desk_until 10 '! kill -0 "$APP" 2>/dev/null' || fail "I agree did not end the gate"
grep -q '"product": "pylon"' "$STATE/legal-acceptance.json" || fail "the agreement was not saved"
desk_until 15 'grep -qs "the page has its first state" "$LOG"' || fail "no fresh copy after I agree"
FRESH=$(holder)
[[ -n $FRESH ]] || fail "the fresh copy holds no single-instance socket"
DESK_PIDS+=("$FRESH")
xdotool windowactivate --sync "$(window)" key --clearmodifiers ctrl+q
desk_until 5 '! kill -0 "$FRESH" 2>/dev/null' || fail "the fresh copy did not quit"
rm -f "$LOG"

echo "desktop: the window"
desk_spawn "$OUT" "$BUILD/ov-pylon"
APP=$DESK_LAST_PID
desk_until 15 'window >/dev/null' || fail "the window did not map"
desk_until 10 'grep -q "the page has its first state" "$LOG"' || fail "the page got no state"
grep -q "window: X11 display" "$LOG" || fail "no display line"
ADDR=$(grep -o '/ip4/127\.0\.0\.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*' "$OUT" | head -n 1)
[[ -n $ADDR ]] || fail "no loopback address printed"
sleep 2  # the splash gives way to Home
shot start
[[ $(shade start) == light ]] || fail "the page did not start light"

echo "desktop: the desktop's dark style"
desk_color_scheme 1
sleep 0.5
shot dark-home
[[ $(shade dark-home) == dark ]] || fail "the page did not follow the desktop to dark"
desk_color_scheme 0
sleep 0.5

echo "desktop: tray"
desk_until 5 'desk_tray_items | grep -q app.orvella.pylon' || fail "no tray item"
WANT=$'Open OV Pylon\n-\n● Clipboard sharing off — click to turn on\n-\nQuit OV Pylon'
[[ $(menu) == "$WANT" ]] || fail "tray menu: $(menu)"

echo "desktop: pairing from the page"
click 118 200  # "Open to Connect" on Home
desk_until 5 'grep -q "pairingOpen=true" "$LOG"' 2>/dev/null || sleep 0.5
"$BUILD/pylon-peer" pair "$ADDR" "$CODE" --state "$CLIENT" >"$(desk_dir)/pair.out" 2>&1 ||
  fail "pairing failed: $(cat "$(desk_dir)/pair.out")"
desk_until 5 'grep -q "→ PAIRED" "$LOG"' || fail "no pairing in the log"

echo "desktop: a clipboard item from the paired device"
# The main app sends a text and stays connected.
desk_spawn "$(desk_dir)/log/clip.out" "$BUILD/pylon-peer" clip send "$ADDR" --text "Meeting notes" \
  --from "Studio Mac" --state "$CLIENT" --stay
desk_until 10 'desk_notifications | grep -q "Clipboard from Studio Mac"' ||
  fail "no notification: $(desk_notifications)"
desk_notifications | grep -q '"app_name": "OV Pylon"' || fail "notification: $(desk_notifications)"
sleep 1.5  # the live figures and the activity card settle
shot home-connected
click 372 68  # the Activity tab
sleep 1
shot activity

echo "desktop: the tray's clipboard entry"
desk_tray_click "● Clipboard sharing off" >/dev/null || fail "could not click the clipboard entry"
desk_until 5 '[[ $(menu | sed -n 3p) == "● Clipboard sharing on — click to pause" ]]' ||
  fail "the entry did not follow: $(menu)"

echo "desktop: a folder from the picker"
mkdir -p "$(desk_dir)/Projects"
click 47 68    # Home
click 93 389   # "Add folder"
desk_until 10 'desk_window_visible "Choose a folder to share with your device" >/dev/null' ||
  fail "no folder picker"
PICKER=$(desk_window_visible "Choose a folder to share with your device" | head -n 1)
xdotool windowactivate --sync "$PICKER" key --clearmodifiers ctrl+l
xdotool type --delay 10 "$(desk_dir)/Projects"
xdotool key Return
sleep 0.5
desk_window_visible "Choose a folder to share with your device" >/dev/null && xdotool key Return
desk_until 5 'grep -q "\"path\":\"$(desk_dir)/Projects" "$STATE/pylon-state.json"' ||
  fail "the picked folder was not shared: $(cat "$STATE/pylon-state.json")"

echo "desktop: another program's clipboard change"
printf 'copied elsewhere' | xclip -selection clipboard 2>/dev/null
desk_until 5 'grep -q "clip: the clipboard changed" "$LOG"' || fail "the change was not seen"
# Sharing is on for the main app since the tray's click: the copy reaches it.
desk_until 5 'grep -q "copied elsewhere" "$(desk_dir)/log/clip.out"' ||
  fail "the copy did not reach the paired device: $(cat "$(desk_dir)/log/clip.out")"
click 463 68  # the junk drawer: the copy beside the item that came in
sleep 0.8
shot junk
click 47 68

echo "desktop: an update notice from the paired device"
"$BUILD/pylon-peer" notice "$ADDR" 99.1.0 --notes "Faster transfers." --state "$CLIENT" \
  >"$(desk_dir)/notice.out" 2>&1 || fail "notice: $(cat "$(desk_dir)/notice.out")"
sleep 1.5
shot home-update

echo "desktop: launch at login"
AUTOSTART=$XDG_CONFIG_HOME/autostart/app.orvella.pylon.desktop
click 577 68  # Settings
xdotool mousemove --window "$(window)" 440 400 click --repeat 15 --delay 30 5
sleep 0.8
click 825 578  # "Start at login"
desk_until 5 '[[ -f $AUTOSTART ]]' || fail "no autostart entry"
grep -qx "Exec=$BUILD/ov-pylon" "$AUTOSTART" || fail "autostart entry: $(cat "$AUTOSTART")"
desktop-file-validate "$AUTOSTART" || fail "the autostart entry does not validate"
click 825 578
desk_until 5 '[[ ! -e $AUTOSTART ]]' || fail "the autostart entry stayed"

echo "desktop: sleep and wake"
inhibitor() { desk_inhibitors | /usr/bin/python3 -c 'import json, sys
held = [i for i in json.load(sys.stdin) if i["who"] == "OV Pylon" and i["mode"] == "delay" and i["held"]]
print(len(held))'; }
desk_until 5 '[[ $(inhibitor) == 1 ]]' || fail "no delay inhibitor held: $(desk_inhibitors)"
rm -f "$STATE/pylon-state.json"
desk_sleep true
desk_until 5 '[[ $(inhibitor) == 0 ]]' || fail "the inhibitor was not let go: $(desk_inhibitors)"
[[ -s $STATE/pylon-state.json ]] || fail "the state was not written before the sleep"
desk_sleep false
desk_until 5 '[[ $(inhibitor) == 1 ]]' || fail "no inhibitor after the wake: $(desk_inhibitors)"
grep -q "desktop: the computer woke up" "$LOG" || fail "the wake was not seen"

echo "desktop: close hides; the tray and a second launch bring it back"
xdotool windowactivate --sync "$(window)" key --clearmodifiers alt+F4
desk_until 5 '! window >/dev/null' || fail "closing did not hide the window"
kill -0 "$APP" || fail "closing the window ended the app"
desk_tray_click "Open OV Pylon" >/dev/null
desk_until 5 'window >/dev/null' || fail "the tray's Open did not bring the window back"
xdotool windowactivate --sync "$(window)" key --clearmodifiers ctrl+w
desk_until 5 '! window >/dev/null' || fail "Ctrl+W did not hide the window"
"$BUILD/ov-pylon" >"$(desk_dir)/log/second.out" 2>&1 || fail "the second launch failed"
desk_until 5 'window >/dev/null' || fail "the second launch did not bring the window back"

echo "desktop: the tray's Quit"
desk_tray_click "Quit OV Pylon" >/dev/null
desk_until 5 '! kill -0 "$APP" 2>/dev/null' || fail "Quit did not end the app"
grep -q '"code":"'"$CODE"'"' "$STATE/pylon-state.json" || fail "the state was not saved at quit"
[[ ! -e $TMPDIR/orvella-pylon-$(id -u).sock ]] || fail "the single-instance socket stayed"
echo "desktop: done; screenshots in $SHOTS"
