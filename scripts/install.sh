#!/usr/bin/env bash
# Installs the built programs, the desktop entry and the icons below a prefix (default
# ~/.local), so the app appears in the desktop's application list; --uninstall removes
# exactly what an install puts there.
#
# The programs live in a tree of their own, PREFIX/lib/ov-pylon (bin/ov-pylon,
# bin/pylon-peer, share/ov-pylon/tree-version), which the app's updater replaces as a whole;
# PREFIX/bin holds links into it. --stage DIR only lays out such a tree in DIR (what
# scripts/release-archive.sh packs), with --version naming its version (default: the
# build's).
# Usage: install.sh [--uninstall] [--build DIR] [--stage DIR] [--version V] [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
uninstall=0
build=build/dev
stage=
version=
while [[ $# -gt 0 ]]; do
  case $1 in
    --uninstall) uninstall=1; shift ;;
    --build) build=$2; shift 2 ;;
    --stage) stage=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) break ;;
  esac
done
prefix=${1:-$HOME/.local}
id=app.orvella.pylon
bin=$prefix/bin
tree=$prefix/lib/ov-pylon
apps=$prefix/share/applications
icons=$prefix/share/icons/hicolor
[[ -n $version ]] ||
  version=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' core/base/build_settings.hpp)
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || { echo "install: bad version '$version'" >&2; exit 1; }

# lay_out DIR: the app's tree in DIR (which must not exist yet).
lay_out() {
  local dir=$1 exe
  for exe in ov-pylon pylon-peer; do
    [[ -x $build/$exe ]] || { echo "install: $build/$exe is not built (run make build)" >&2; exit 1; }
    # Stripped: the debug information of a build is many times the program.
    install -D -s -m 0755 "$build/$exe" "$dir/bin/$exe"
  done
  mkdir -p "$dir/share/ov-pylon"
  printf '%s\n' "$version" >"$dir/share/ov-pylon/tree-version"
  chmod 0644 "$dir/share/ov-pylon/tree-version"
}

if [[ -n $stage ]]; then
  [[ ! -e $stage ]] || { echo "install: $stage already exists" >&2; exit 1; }
  lay_out "$stage"
  exit 0
fi

refresh_caches() {
  if command -v gtk-update-icon-cache >/dev/null && [[ -f $icons/index.theme ]]; then
    gtk-update-icon-cache -q -t -f "$icons" || true
  fi
  if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$apps" || true; fi
}

if [[ $uninstall == 1 ]]; then
  rm -f "$bin/ov-pylon" "$bin/pylon-peer" "$apps/$id.desktop"
  # The tree, and what an interrupted update may have left beside it.
  rm -rf "$tree" "$tree.new" "$tree.old"
  rmdir "$prefix/lib" 2>/dev/null || true
  for f in data/icons/hicolor/*/apps/*; do rm -f "$icons/${f#data/icons/hicolor/}"; done
  refresh_caches
  echo "install: removed OV Pylon from $prefix"
  exit 0
fi

# The new tree beside the old one, then a swap, so a running copy's tree is replaced whole.
rm -rf "$tree.new"
mkdir -p "$prefix/lib"
lay_out "$tree.new"
rm -rf "$tree.old"
[[ ! -e $tree ]] || mv "$tree" "$tree.old"
mv "$tree.new" "$tree"
rm -rf "$tree.old"
mkdir -p "$bin"
for exe in ov-pylon pylon-peer; do
  # Earlier installs put the programs themselves here.
  rm -f "$bin/$exe"
  ln -s "../lib/ov-pylon/bin/$exe" "$bin/$exe"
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
