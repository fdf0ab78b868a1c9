#!/usr/bin/env bash
# Updating an installed copy from a signed release archive, end to end: version A is
# installed into a temporary prefix (scripts/install.sh), version B is packed and signed with
# a key made for this run (scripts/release-archive.sh). The installed app itself refuses B,
# whose key its build does not trust. The app's install path (update-driver, trusting the
# test key) refuses a tampered archive, one signed by another key and one without signature,
# and changes nothing; B is handed to the real helper, which swaps the tree, starts B headless
# and drops A's tree once B holds its single-instance socket. A version C whose program exits
# at once is rolled back to B. Usage: update_install_test.sh BUILD_DIR.
set -uo pipefail
# The app looks for devices by mDNS: run in a network namespace of our own.
source "$(dirname "$0")/../netns/own_netns.sh" update_install "$0" "$@"
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
ROOT=$(realpath "$(dirname "$0")/../..")
source "$ROOT/tests/support/agree_legal.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/update-install.XXXXXX")
APP=
cleanup() {
  [[ -n $APP ]] && kill -9 "$APP" 2>/dev/null
  # The copies the helper started are no children of ours; its log names them.
  local pid
  for pid in $(grep -o '(pid [0-9]*)' "${ULOG:-/nonexistent}" 2>/dev/null | tr -dc '0-9\n'); do
    kill -9 "$pid" 2>/dev/null
  done
  exec 3>&- 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "update_install: $*" >&2
  for f in "$WORK/out" "$ULOG"; do
    [[ -f $f ]] && { echo "--- $f:" >&2; cat "$f" >&2; }
  done
  exit 1
}
source "$(dirname "$0")/../support/waitfor.sh"

export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config TMPDIR=$WORK/tmp
unset DISPLAY WAYLAND_DISPLAY
# A version that never answers is given up on sooner than a person would be kept waiting.
export OVPYLON_UPDATER_START_WAIT=8
STATE=$XDG_CONFIG_HOME/OrvellaPylon
mkdir -p "$HOME" "$TMPDIR" "$STATE"
echo '{"version":1,"settings":{"localOnly":true}}' >"$STATE/pylon-state.json"
agree_legal "$STATE"
PREFIX=$WORK/prefix
TREE=$PREFIX/lib/ov-pylon
ULOG=$TMPDIR/ovpylon-updater.log
ARCH=$(case $(uname -m) in x86_64) echo amd64 ;; aarch64) echo arm64 ;; esac)
version() { cat "$TREE/share/ov-pylon/tree-version" 2>/dev/null; }
# unchanged WANT: the installed tree is WANT's and nothing of an update is left behind.
unchanged() {
  [[ $(version) == "$1" ]] || fail "the installed version is $(version), not $1"
  [[ ! -e $TREE.new && ! -e $TREE.old ]] || fail "an update left $TREE.new or $TREE.old"
  ! compgen -G "$TMPDIR/ovpylon-verify-*" >/dev/null || fail "an unpacked update was left"
}

bash "$ROOT/scripts/install.sh" --build "$BUILD" "$PREFIX" >/dev/null || fail "install failed"
A=$(version)
[[ -n $A && -L $PREFIX/bin/ov-pylon && -x $TREE/bin/ov-pylon ]] || fail "install laid out no tree"

openssl genpkey -algorithm ed25519 -out "$WORK/key.pem" 2>/dev/null || fail "no test key"
openssl genpkey -algorithm ed25519 -out "$WORK/other.pem" 2>/dev/null || fail "no second key"
PUB=$("$BUILD/pylon-release-sign" --public "$WORK/key.pem")
OTHER=$("$BUILD/pylon-release-sign" --public "$WORK/other.pem")
B=4.20.58
bash "$ROOT/scripts/release-archive.sh" --key "$WORK/key.pem" --build "$BUILD" --version "$B" \
  --out "$WORK/dist" >/dev/null || fail "release-archive failed"
ARCHIVE=$WORK/dist/ov-pylon-$B-linux-$ARCH.tar.gz
[[ -s $ARCHIVE && -s $ARCHIVE.sig ]] || fail "no signed archive"

# The installed app trusts only its build's keys: it refuses B and stays.
mkfifo "$WORK/in"
"$PREFIX/bin/ov-pylon" <"$WORK/in" >"$WORK/out" 2>&1 &
APP=$!
exec 3>"$WORK/in"
waitfor_re "$WORK/out" "^Connecting code: " || fail "the installed app did not start"
echo "update $ARCHIVE" >&3
waitfor_re "$WORK/out" "^Update failed: that archive isn't a genuine OV Pylon" ||
  fail "the installed app did not refuse an archive signed by an unknown key"
grep -q "update: REFUSED archive ov-pylon-$B-linux-$ARCH.tar.gz — update refused: update signature does not match" \
  "$STATE/pylon-linux.log" || fail "the refusal was not logged"
echo quit >&3
wait "$APP"
APP=
exec 3>&-
unchanged "$A"

# refused NAME ARGS...: update-driver refuses the archive, and nothing changes.
refused() {
  local name=$1 rc
  shift
  "$BUILD/update-driver" --tree "$TREE" "$@" >"$WORK/driver.out" 2>&1
  rc=$?
  [[ $rc == 3 ]] || fail "$name: update-driver ended with $rc: $(cat "$WORK/driver.out")"
  unchanged "$A"
}
mkdir -p "$WORK/tampered" "$WORK/unsigned"
cp "$ARCHIVE" "$ARCHIVE.sig" "$WORK/tampered/"
printf 'X' | dd of="$WORK/tampered/${ARCHIVE##*/}" bs=1 seek=4096 conv=notrunc 2>/dev/null
refused tampered --key "$PUB" "$WORK/tampered/${ARCHIVE##*/}"
refused "wrong key" --key "$OTHER" "$ARCHIVE"
cp "$ARCHIVE" "$WORK/unsigned/"
refused unsigned --key "$PUB" "$WORK/unsigned/${ARCHIVE##*/}"
[[ ! -e $ULOG ]] || fail "a refused archive started the helper"

# B is installed: the helper swaps the trees once the driver has ended and starts B.
"$BUILD/update-driver" --tree "$TREE" --key "$PUB" "$ARCHIVE" >"$WORK/driver.out" 2>&1 ||
  fail "update-driver did not hand over: $(cat "$WORK/driver.out")"
waitfor "$ULOG" "finish: the new version is running" 15 || fail "B did not come up"
[[ $(version) == "$B" ]] || fail "the installed version is $(version), not $B"
[[ ! -e $TREE.old && ! -e $TREE.new ]] || fail "A's tree was not removed"
! compgen -G "$TMPDIR/ovpylon-[uv]*-*" >/dev/null || fail "the helper left its script or B's unpacking"
RUNNING=$(grep -o '(pid [0-9]*)' "$ULOG" | tail -n 1 | tr -dc '0-9')
[[ $(readlink "/proc/$RUNNING/exe") == "$(realpath "$TREE")/bin/ov-pylon" ]] ||
  fail "the running copy is not the installed tree's"
kill -TERM "$RUNNING"
for _ in $(seq 1 50); do
  kill -0 "$RUNNING" 2>/dev/null || break
  sleep 0.1
done

# C's program exits at once: the helper puts B back and starts it again.
C=4.20.59
bash "$ROOT/scripts/install.sh" --build "$BUILD" --version "$C" --stage "$WORK/c-tree" >/dev/null
printf '#!/bin/sh\nexit 1\n' >"$WORK/c-tree/bin/ov-pylon"
CARCHIVE=$WORK/dist/ov-pylon-$C-linux-$ARCH.tar.gz
tar --format=ustar -C "$WORK/c-tree" -czf "$CARCHIVE" . || fail "could not pack C"
"$BUILD/pylon-release-sign" "$WORK/key.pem" "$CARCHIVE" || fail "could not sign C"
: >"$ULOG"
"$BUILD/update-driver" --tree "$TREE" --key "$PUB" "$CARCHIVE" >"$WORK/driver.out" 2>&1 ||
  fail "update-driver did not hand C over: $(cat "$WORK/driver.out")"
waitfor "$ULOG" "new version did not start — rolling back" 15 || fail "C was not rolled back"
waitfor "$ULOG" "rolled back: the previous version is in place" 5 || fail "the roll-back did not finish"
[[ $(version) == "$B" ]] || fail "after the roll-back the installed version is $(version)"
[[ ! -e $TREE.old && ! -e $TREE.new ]] || fail "the roll-back left $TREE.old or $TREE.new"
RUNNING=$(grep -o '(pid [0-9]*)' "$ULOG" | tail -n 1 | tr -dc '0-9')
for _ in $(seq 1 50); do
  [[ $(readlink "/proc/$RUNNING/exe" 2>/dev/null) == */bin/ov-pylon ]] && break
  sleep 0.1
done
[[ $(readlink "/proc/$RUNNING/exe" 2>/dev/null) == "$(realpath "$TREE")/bin/ov-pylon" ]] ||
  fail "the restored version was not started again"
kill -TERM "$RUNNING"
echo "update_install: ok"
