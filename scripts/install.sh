#!/usr/bin/env bash
# Installs the built programs, the desktop entry and the icons below a prefix (default
# ~/.local), so the app appears in the desktop's application list; --uninstall removes
# exactly what an install puts there.
# Usage: install.sh [--uninstall] [--build DIR] [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
uninstall=0
build=build/dev
while [[ $# -gt 0 ]]; do
  case $1 in
    --uninstall) uninstall=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) break ;;
  esac
done
prefix=${1:-$HOME/.local}
id=app.orvella.pylon
bin=$prefix/bin
apps=$prefix/share/applications
icons=$prefix/share/icons/hicolor

refresh_caches() {
  if command -v gtk-update-icon-cache >/dev/null && [[ -f $icons/index.theme ]]; then
    gtk-update-icon-cache -q -t -f "$icons" || true
  fi
  if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$apps" || true; fi
}

if [[ $uninstall == 1 ]]; then
  rm -f "$bin/ov-pylon" "$bin/pylon-peer" "$apps/$id.desktop"
  for f in data/icons/hicolor/*/apps/*; do rm -f "$icons/${f#data/icons/hicolor/}"; done
  refresh_caches
  echo "install: removed OV Pylon from $prefix"
  exit 0
fi

for exe in ov-pylon pylon-peer; do
  [[ -x $build/$exe ]] || { echo "install: $build/$exe is not built (run make build)" >&2; exit 1; }
  install -D -m 0755 "$build/$exe" "$bin/$exe"
done
# Exec= of a desktop entry: a path with spaces or reserved characters is double-quoted,
# with ", `, $ and \ escaped; a literal % is written %%.
exec_arg=$bin/ov-pylon
if [[ $exec_arg =~ [[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`] ]]; then
  exec_arg=$(printf '%s' "$exec_arg" | sed -e 's/[\\"`$]/\\&/g')
  exec_arg="\"$exec_arg\""
fi
exec_arg=${exec_arg//%/%%}
mkdir -p "$apps"
tmp=$(mktemp --suffix=.desktop "$apps/.$id.XXXXXX")
trap 'rm -f "$tmp"' EXIT
# The replacement is literal: no character of the path is special to it.
awk -v exe="$exec_arg" '{ i = index($0, "@EXEC@"); if (i) $0 = substr($0, 1, i - 1) exe substr($0, i + 6); print }' \
  data/$id.desktop.in >"$tmp"
chmod 0644 "$tmp"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$tmp"; fi
mv -f "$tmp" "$apps/$id.desktop"
for f in data/icons/hicolor/*/apps/*; do
  install -D -m 0644 "$f" "$icons/${f#data/icons/hicolor/}"
done
refresh_caches
echo "install: OV Pylon is in $prefix (start it from the applications menu, or $bin/ov-pylon)"
