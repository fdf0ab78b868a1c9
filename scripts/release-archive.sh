#!/usr/bin/env bash
# Makes the signed release archive of the app for this machine's architecture:
# OUT/ov-pylon-VERSION-linux-ARCH.tar.gz, the installed tree (scripts/install.sh --stage) as
# a ustar archive, and beside it OUT/...tar.gz.sig, its signature by KEY (an Ed25519 private
# key in PEM, `openssl genpkey -algorithm ed25519 -out KEY`). The app installs only archives
# signed by a key its build trusts; `pylon-release-sign --public KEY` prints the key's public
# half in the form of that list.
# Usage: release-archive.sh --key KEY [--build DIR] [--version V] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev
key=
version=
out=build/release
while [[ $# -gt 0 ]]; do
  case $1 in
    --key) key=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 --key KEY [--build DIR] [--version V] [--out DIR]" >&2; exit 2 ;;
  esac
done
[[ -n $key && -r $key ]] || { echo "release-archive: give a readable --key file" >&2; exit 2; }
[[ -n $version ]] ||
  version=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' core/base/build_settings.hpp)
case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) echo "release-archive: unknown architecture $(uname -m)" >&2; exit 1 ;;
esac
[[ -x $build/pylon-release-sign ]] || { echo "release-archive: $build is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/release-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash scripts/install.sh --build "$build" --version "$version" --stage "$work/tree"
mkdir -p "$out"
name=ov-pylon-$version-linux-$arch.tar.gz
# Plain ustar with neutral owners and a fixed order: the app unpacks nothing else.
tar --format=ustar --owner=0 --group=0 --numeric-owner --sort=name --mtime=@0 \
  -C "$work/tree" -czf "$work/$name" .
"$build/pylon-release-sign" "$key" "$work/$name"
mv -f "$work/$name" "$work/$name.sig" "$out/"
echo "release-archive: $out/$name"
