#!/usr/bin/env bash
# Checks the desktop bed itself with a stand-in app (selftest_app.py): the tray item
# registers and its menu reads and clicks, a notification is logged and its action goes
# back, PrepareForSleep reaches the app and its delay inhibitor is seen released and taken
# again, the window is seen and the screen shot, and cleanup leaves nothing running.
#   bash tests/desktop/bed_selftest.sh
# shellcheck disable=SC2016,SC2119 # desk_until's conditions are evaluated later, on purpose
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/desktop/bed.sh
source "$here/bed.sh"

fail() {
  echo "bed_selftest: FAIL: $*" >&2
  [[ -z ${app_log:-} || ! -f $app_log ]] || sed 's/^/  app: /' "$app_log" >&2
  exit 1
}
ok() { echo "ok - $*"; }
# Lines the stand-in app wrote whose event is $1.
app_events() { jq -c --arg e "$1" 'select(.event == $e)' "$app_log"; }

desk_up
dir=$(desk_dir)
app_log=$dir/app.jsonl
touch "$app_log"
desk_spawn "$dir/log/app.out" /usr/bin/python3 "$here/selftest_app.py" "$app_log"

desk_until 10 '[[ $(desk_tray_items | jq length) -ge 1 ]]' || fail "no tray item registered"
item=$(desk_tray_items | jq -c '.[0]')
[[ $(jq -r '[.Id, .Title, .Status] | join("|")' <<<"$item") == "deskbed-selftest|Bed Selftest|Active" ]] ||
  fail "tray item properties: $item"
ok "tray item registered: $(jq -r .service <<<"$item")"

menu=$(desk_tray_menu)
[[ $(jq -r 'map(.label) | join("|")' <<<"$menu") == "Show Status||Pause Sharing|Unavailable" ]] ||
  fail "menu labels: $menu"
[[ $(jq -r 'map(.type + ":" + (.enabled | tostring)) | join(" ")' <<<"$menu") == \
  "standard:true separator:true standard:true standard:false" ]] || fail "menu entry kinds: $menu"
ok "menu read: $(jq -c 'map(.label)' <<<"$menu")"

desk_tray_click "Show Status" >/dev/null
desk_until 5 '[[ -n $(app_events clicked) ]]' || fail "the clicked handler did not run"
desk_until 5 '[[ $(desk_tray_menu | jq -r ".[0].label") == "Show Status (1)" ]]' ||
  fail "the relabelled entry was not seen"
desk_tray_click "Pause" >/dev/null
desk_until 5 '[[ $(desk_tray_menu | jq -r ".[2].toggle_state") == 1 ]]' || fail "check entry not toggled"
if desk_tray_click "Unavailable" 2>/dev/null; then fail "a disabled entry was clickable"; fi
ok "menu entries clicked, relabel and toggle seen, disabled entry refused"

desk_until 5 '[[ -n $(desk_notifications) ]]' || fail "no notification logged"
note=$(desk_notifications | head -n1)
[[ $(jq -r '[.summary, .app_name, (.hints.urgency | tostring), (.actions | join(","))] | join("|")' \
  <<<"$note") == "Hello from the bed|Bed Selftest|1|default,Open" ]] || fail "notification: $note"
desk_notify_action "$(jq -r .id <<<"$note")" default
desk_until 5 '[[ -n $(app_events action) ]]' || fail "ActionInvoked did not reach the app"
ok "notification logged and its action delivered"

held() { desk_inhibitors | jq '[.[] | select(.held and .mode == "delay" and .what == "sleep")] | length'; }
desk_until 5 '[[ $(held) == 1 ]]' || fail "no delay inhibitor held: $(desk_inhibitors)"
desk_sleep true
desk_until 5 '[[ -n $(app_events prepare-for-sleep | jq "select(.start)") ]]' ||
  fail "PrepareForSleep(true) did not reach the app"
desk_until 5 '[[ $(held) == 0 ]]' || fail "the inhibitor was not released: $(desk_inhibitors)"
desk_sleep false
desk_until 5 '[[ -n $(app_events prepare-for-sleep | jq "select(.start | not)") ]]' ||
  fail "PrepareForSleep(false) did not reach the app"
desk_until 5 '[[ $(held) == 1 && $(desk_inhibitors | jq length) == 2 ]]' ||
  fail "no new inhibitor after wake: $(desk_inhibitors)"
ok "PrepareForSleep true/false delivered; delay inhibitor released and taken again"

desk_until 5 'desk_window_visible "Bed Selftest Window" >/dev/null' || fail "window not visible"
if desk_window_visible "Bed Selftest" >/dev/null; then fail "a title prefix matched"; fi
shot=$dir/screen.png
desk_shot "$shot"
[[ $(identify -format '%m %wx%h' "$shot") == "PNG 1280x900" ]] || fail "screenshot: $(identify "$shot")"
# The window sits at 100,100 (420x160) on the black root: light inside, black outside.
pixel() { convert "$shot" -format "%[fx:int(255*p{$1,$2}.intensity)]" info:; }
(($(pixel 120 120) > 200 && $(pixel 900 700) == 0)) || fail "screenshot content ($shot kept)"
ok "window visible, screenshot $(identify -format '%wx%h' "$shot") shows it"

pids=("${DESK_PIDS[@]}")
desk_cleanup
for pid in "${pids[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid still runs after cleanup"; fi
done
[[ ! -e $dir ]] || fail "$dir left behind"
ok "cleanup ended ${#pids[@]} processes and removed the bed"
echo "bed_selftest: all good"
