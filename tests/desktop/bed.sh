# shellcheck shell=bash
# bed.sh: a headless desktop for the app's end-to-end tests: an Xvfb screen, a private
# session bus and a private "system" bus with fake desktop services on them, and a home of
# its own. Nothing reaches the user's buses, display or files, and nothing leaves the
# machine (X without TCP, D-Bus on unix sockets only). Source it from bash (set -euo
# pipefail is fine); needs xvfb, x11-utils, xdotool, imagemagick, xclip, dbus-daemon,
# dbus-bin, python3-dbus and python3-gi (bed_selftest.sh also jq).
#
#   source tests/desktop/bed.sh
#   desk_up                       # everything below, ended when the script exits
#   desk_spawn LOG CMD...         # starts CMD (own process group) in the background, output
#                                 # to LOG; pid in $DESK_LAST_PID; ended at cleanup
#   desk_dir                      # the bed's directory (logs in log/, home in home/)
#   desk_tray_items               # registered tray items with their properties (JSON list)
#   desk_tray_menu [ITEM]         # the item's menu entries after AboutToShow (JSON list)
#   desk_tray_click PREFIX [ITEM] # "clicked" on the first entry whose label starts so
#   desk_notifications            # every Notify call so far, one JSON object a line
#   desk_notify_action ID KEY     # the user picks action KEY of notification ID
#   desk_notify_close ID [REASON] # notification ID closes (2: dismissed, 1: expired)
#   desk_sleep true|false         # logind's PrepareForSleep(true|false)
#   desk_inhibitors               # logind inhibitors taken so far, "held" or not (JSON list)
#   desk_color_scheme 0|1|2       # the settings portal's color-scheme: none, dark, light
#   desk_until SECONDS 'COND'     # polls the shell condition until true, else fails
#   desk_wait_for CMD...          # polls CMD until it succeeds ($DESK_WAIT s, default 10)
#   desk_window_visible TITLE     # X windows titled exactly TITLE that are viewable (ids)
#   desk_shot FILE.png            # the whole screen
#   desk_clipboard [TARGET]       # the CLIPBOARD's content (TARGET default UTF8_STRING)
#   desk_wm                       # starts a window manager (openbox), when a test needs one
#   desk_fake_stop NAME           # stops a fake (sni_watcher, notify_daemon, login1, portal) ...
#   desk_fake_start NAME          # ... and starts it again (a fresh one: empty state)
#   desk_cleanup                  # what the EXIT trap runs; safe to call more than once
#
# Exported after desk_up: DISPLAY, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS, HOME,
# XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, DESK_DIR, GDK_BACKEND=x11
# (WAYLAND_DISPLAY is unset), NO_AT_BRIDGE=1, GSETTINGS_BACKEND=memory. The buses have no
# service directories, so nothing is ever activated on them.
#
# The fakes (tests/desktop/fakes) log JSON lines into log/tray.jsonl, notifications.jsonl,
# login1.jsonl and portal.jsonl; each process's output is in log/<name>.out. When the script exits non-zero
# the directory is kept (its path goes to stderr); DESK_KEEP=1 always keeps it. desk_up
# installs `trap desk_cleanup EXIT` (and exits on INT/TERM so it runs); a script with an
# EXIT trap of its own calls desk_cleanup from it.

DESK_FAKES=$(cd "$(dirname "${BASH_SOURCE[0]}")/fakes" && pwd)
DESK_PY=/usr/bin/python3
DESK_DIR=
DESK_PIDS=()
DESK_LAST_PID=

desk_dir() { _desk_need && echo "$DESK_DIR"; }

_desk_need() {
  [[ -n $DESK_DIR && -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] && return 0
  echo "desk: the bed is not up (desk_up)" >&2
  return 1
}

# Polls until a condition holds, for at most SECONDS (fractions allowed).
desk_until() {
  # Prefixed locals: COND is evaluated here and may use the caller's variables.
  local _desk_s=${1:?usage: desk_until SECONDS COND} _desk_c=${2:?usage: desk_until SECONDS COND}
  local _desk_end=$(($(_desk_now) + $(_desk_ms "$_desk_s")))
  until eval "$_desk_c"; do
    if (($(_desk_now) >= _desk_end)); then
      echo "desk_until: still false after ${_desk_s}s: $_desk_c" >&2
      return 1
    fi
    sleep 0.1
  done
}

desk_wait_for() {
  local _desk_end=$(($(_desk_now) + $(_desk_ms "${DESK_WAIT:-10}")))
  until "$@"; do
    if (($(_desk_now) >= _desk_end)); then
      echo "desk_wait_for: still failing after ${DESK_WAIT:-10}s: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

_desk_now() { local t=${EPOCHREALTIME//[.,]/}; echo $((10#$t / 1000)); }
_desk_ms() { # "2" or "2.5" in milliseconds
  local whole=${1%%.*} frac=${1#*.}
  [[ $1 == *.* ]] || frac=0
  frac=${frac}000
  echo $((10#${whole:-0} * 1000 + 10#${frac:0:3}))
}

desk_spawn() {
  local log=${1:?usage: desk_spawn LOG CMD...}
  shift
  _desk_need || return 1
  setsid "$@" >"$log" 2>&1 </dev/null &
  DESK_LAST_PID=$!
  DESK_PIDS+=("$DESK_LAST_PID")
}

_desk_bus_conf() { # TYPE SOCKET
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
}

_desk_bus_up() { # NAME TYPE SOCKET
  local conf="$DESK_DIR/$1-bus.conf"
  _desk_bus_conf "$2" "$3" >"$conf"
  desk_spawn "$DESK_DIR/log/$1-bus.out" dbus-daemon --config-file="$conf" --nofork \
    --nopidfile --nosyslog
  DESK_WAIT=10 desk_wait_for dbus-send --bus="unix:path=$3" --dest=org.freedesktop.DBus \
    --type=method_call --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1 || {
    echo "desk: the $1 bus did not come up: $(cat "$DESK_DIR/log/$1-bus.out")" >&2
    return 1
  }
}

# (Re)starts or stops one fake: sni_watcher, notify_daemon or login1. A test of what the
# app does without a tray host or notification server, or when one comes back, uses these.
desk_fake_start() {
  local name=${1:?usage: desk_fake_start sni_watcher|notify_daemon|login1}
  [[ -f $DESK_FAKES/$name.py && $name != fakelib && $name != ctl ]] || {
    echo "desk: no fake $name" >&2
    return 1
  }
  rm -f "$DESK_DIR/$name.ready"
  desk_spawn "$DESK_DIR/log/$name.out" "$DESK_PY" "$DESK_FAKES/$name.py"
  local pid=$DESK_LAST_PID
  DESK_WAIT=10 desk_wait_for test -s "$DESK_DIR/$name.ready" 2>/dev/null || {
    echo "desk: fake $name did not start: $(cat "$DESK_DIR/log/$name.out")" >&2
    return 1
  }
  kill -0 "$pid"
}

desk_fake_stop() {
  local name=${1:?usage: desk_fake_stop NAME} pid
  _desk_need || return 1
  pid=$(cat "$DESK_DIR/$name.ready" 2>/dev/null) || {
    echo "desk: fake $name is not running" >&2
    return 1
  }
  kill -TERM "$pid" 2>/dev/null || true
  DESK_WAIT=5 desk_wait_for eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
  rm -f "$DESK_DIR/$name.ready"
}

desk_up() {
  if [[ -n $DESK_DIR ]]; then
    echo "desk: the bed is already up in $DESK_DIR" >&2
    return 1
  fi
  trap desk_cleanup EXIT
  trap 'exit 130' INT TERM
  DESK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/deskbed.XXXXXX")
  chmod 700 "$DESK_DIR"
  mkdir -m 700 "$DESK_DIR"/{run,home,config,data,cache,log}
  export DESK_DIR HOME=$DESK_DIR/home XDG_RUNTIME_DIR=$DESK_DIR/run
  export XDG_CONFIG_HOME=$DESK_DIR/config XDG_DATA_HOME=$DESK_DIR/data
  export XDG_CACHE_HOME=$DESK_DIR/cache XAUTHORITY=$DESK_DIR/home/.Xauthority
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  unset WAYLAND_DISPLAY DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE AT_SPI_BUS_ADDRESS
  # Set before anything starts, so no step can reach a bus of the machine's.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DESK_DIR/system_bus_socket"
  touch "$XAUTHORITY"

  # -displayfd: the server picks a free display and writes its number once it listens.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x900x24 \
    3>"$DESK_DIR/x.display" >"$DESK_DIR/log/xvfb.out" 2>&1 </dev/null &
  DESK_PIDS+=("$!")
  DESK_WAIT=10 desk_wait_for test -s "$DESK_DIR/x.display" || {
    echo "desk: Xvfb did not start: $(cat "$DESK_DIR/log/xvfb.out")" >&2
    return 1
  }
  DISPLAY=":$(tr -dc 0-9 <"$DESK_DIR/x.display")"
  export DISPLAY
  DESK_WAIT=10 desk_wait_for xdpyinfo >/dev/null 2>&1 || {
    echo "desk: $DISPLAY does not answer" >&2
    return 1
  }

  _desk_bus_up session session "${DBUS_SESSION_BUS_ADDRESS#unix:path=}" || return 1
  _desk_bus_up system system "${DBUS_SYSTEM_BUS_ADDRESS#unix:path=}" || return 1
  desk_fake_start sni_watcher || return 1
  desk_fake_start notify_daemon || return 1
  desk_fake_start login1 || return 1
  desk_fake_start portal || return 1
}

# A window manager, for tests that need one: xdotool windowactivate (_NET_ACTIVE_WINDOW),
# gtk_window_present raising a window, iconify, decorations. Without one, windows map as
# they are, windowfocus works and windowactivate fails. Needs openbox; fails otherwise.
desk_wm() {
  _desk_need || return 1
  command -v openbox >/dev/null || { echo "desk_wm: openbox is not installed" >&2; return 1; }
  desk_spawn "$DESK_DIR/log/openbox.out" openbox --sm-disable
  DESK_WAIT=10 desk_wait_for _desk_wm_running || {
    echo "desk_wm: openbox did not start: $(cat "$DESK_DIR/log/openbox.out")" >&2
    return 1
  }
}

_desk_wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

desk_ctl() { _desk_need && "$DESK_PY" "$DESK_FAKES/ctl.py" "$@"; }
desk_tray_items() { desk_ctl items; }
desk_tray_menu() { desk_ctl menu "$@"; }
desk_tray_click() { desk_ctl click "${1:?usage: desk_tray_click LABEL-PREFIX [ITEM]}" "${@:2}"; }
desk_notifications() { desk_ctl notifications; }
desk_notify_action() { desk_ctl notify-action "${1:?usage: desk_notify_action ID KEY}" "${2:?}"; }
desk_notify_close() { desk_ctl notify-close "${1:?usage: desk_notify_close ID [REASON]}" "${@:2}"; }
desk_sleep() { desk_ctl sleep "${1:?usage: desk_sleep true|false}"; }
desk_inhibitors() { desk_ctl inhibitors; }
desk_color_scheme() { desk_ctl color-scheme "${1:?usage: desk_color_scheme 0|1|2}"; }

desk_shot() {
  _desk_need || return 1
  import -display "$DISPLAY" -window root "${1:?usage: desk_shot FILE.png}"
}

desk_clipboard() {
  _desk_need || return 1
  xclip -display "$DISPLAY" -selection clipboard -o -t "${1:-UTF8_STRING}"
}

# xdotool's --name is a case-insensitive regex; the exact title is compared afterwards.
desk_window_visible() {
  local title=${1:?usage: desk_window_visible TITLE} id found=1
  _desk_need || return 1
  for id in $(xdotool search --onlyvisible --name "$(_desk_regex "$title")" 2>/dev/null); do
    if [[ $(xdotool getwindowname "$id" 2>/dev/null) == "$title" ]]; then
      echo "$id"
      found=0
    fi
  done
  return $found
}

# shellcheck disable=SC2016 # the sed expression is meant literally
_desk_regex() { printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$(){}?+|/]/\\&/g')"; }

desk_cleanup() {
  local rc=$? pid i left
  # Newest first: the app before the fakes, the fakes before their buses, X last.
  for ((i = ${#DESK_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${DESK_PIDS[i]}
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = 0; i < 30; i++)); do
    left=0
    for pid in "${DESK_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for pid in "${DESK_PIDS[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  DESK_PIDS=()
  if [[ -n $DESK_DIR ]]; then
    if [[ ${DESK_KEEP:-} == 1 || $rc -ne 0 ]]; then
      echo "desk: kept $DESK_DIR" >&2
    else
      rm -rf "$DESK_DIR"
    fi
  fi
  DESK_DIR=
  return 0
}
