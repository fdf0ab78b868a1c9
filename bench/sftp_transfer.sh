#!/usr/bin/env bash
# SFTP bulk transfer through OpenSSH's `sftp -D`: our server behind a real libp2p connection
# (a headless Pylon, the pylon-peer stdio bridge, encrypted yamux stream) against OpenSSH's
# own sftp-server on a plain pipe, measured in the same run on tmpfs. Prints MB/s of get and
# put for both and the ratio ours/reference.
#
#   bench/sftp_transfer.sh BUILD_DIR [MiB]      (default 1024 MiB)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [MiB]}")
MIB=${2:-1024}
HERE=$(cd "$(dirname "$0")" && pwd)
REF=/usr/lib/openssh/sftp-server
[[ -x $REF ]] || { echo "sftp_transfer: $REF missing (openssh-sftp-server)"; exit 0; }
BASE=/dev/shm
[[ -d $BASE && -w $BASE ]] || BASE=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$BASE/sftp-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/share" "$WORK/local" "$WORK/state"
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/local/src.bin"
cp "$WORK/local/src.bin" "$WORK/share/src.bin"

ours="bash $HERE/../tests/conformance/pylon_bridge.sh $BUILD $WORK/state sftp docs=$WORK/share:rw"
# The reference serves the same folder; it sees absolute paths, so cd into the share.
ref="$REF -d $WORK/share"

# rate SERVER_CMD BATCH_LINE: MB/s of one batch command (best of two runs).
rate() {
  local best=0 t0 t1 r
  for _ in 1 2; do
    t0=$(date +%s.%N)
    echo "$2" | sftp -q -b - -D "$1" >/dev/null
    t1=$(date +%s.%N)
    r=$(awk -v b=$((MIB * 1024 * 1024)) -v a="$t0" -v c="$t1" 'BEGIN { printf "%.0f", b / (c - a) / 1e6 }')
    ((r > best)) && best=$r
  done
  echo "$best"
}
# Warm the pairing once so it is not timed.
echo "ls /" | sftp -q -b - -D "$ours" >/dev/null

ref_get=$(rate "$ref" "get src.bin $WORK/local/ref-get.bin")
our_get=$(rate "$ours" "get /docs/src.bin $WORK/local/our-get.bin")
ref_put=$(rate "$ref" "put $WORK/local/src.bin ref-put.bin")
our_put=$(rate "$ours" "put $WORK/local/src.bin /docs/our-put.bin")
cmp "$WORK/local/src.bin" "$WORK/local/our-get.bin"
cmp "$WORK/local/src.bin" "$WORK/share/our-put.bin"

printf 'sftp %d MiB  get: ours %s MB/s, sftp-server %s MB/s, ratio %.2f\n' "$MIB" "$our_get" "$ref_get" \
  "$(awk -v a="$our_get" -v b="$ref_get" 'BEGIN { print a / b }')"
printf 'sftp %d MiB  put: ours %s MB/s, sftp-server %s MB/s, ratio %.2f\n' "$MIB" "$our_put" "$ref_put" \
  "$(awk -v a="$our_put" -v b="$ref_put" 'BEGIN { print a / b }')"
