#!/usr/bin/env bash
# SFTP bulk transfer through OpenSSH's `sftp -D`: our server behind a real libp2p connection
# (a headless Pylon, the pylon-peer stdio bridge, encrypted yamux stream) against OpenSSH's
# own sftp-server on a plain pipe, measured in the same run on tmpfs. Prints MB/s of get and
# put for both, the ratio ours/reference, and the CPU time per GiB of each (all processes).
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

# CPU seconds (user + system) of "$@" and of every process it waited for.
child_cpu() {
  ("$@" >/dev/null; times) | awk 'END { split($1, u, /[ms]/); split($2, s, /[ms]/);
                                        printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}
# rate SERVER_CMD BATCH_LINE: "MB/s CPU" of one batch command, best of two runs: the rate,
# and the CPU seconds per GiB moved that the client, the server and (for ours) both nodes used.
# The CPU figure barely depends on what else the machine runs; the rate does.
rate() {
  local best=0 cpu=0 t0 t1 c r
  for _ in 1 2; do
    t0=$(date +%s.%N)
    c=$(child_cpu bash -c 'echo "$2" | sftp -q -b - -D "$1"' _ "$1" "$2")
    t1=$(date +%s.%N)
    r=$(awk -v b=$((MIB * 1024 * 1024)) -v a="$t0" -v c="$t1" 'BEGIN { printf "%.0f", b / (c - a) / 1e6 }')
    if ((r > best)); then
      best=$r
      cpu=$(awk -v c="$c" -v m="$MIB" 'BEGIN { printf "%.2f", c * 1024 / m }')
    fi
  done
  echo "$best $cpu"
}
# Warm the pairing once so it is not timed.
echo "ls /" | sftp -q -b - -D "$ours" >/dev/null

read -r ref_get ref_get_cpu <<<"$(rate "$ref" "get src.bin $WORK/local/ref-get.bin")"
read -r our_get our_get_cpu <<<"$(rate "$ours" "get /docs/src.bin $WORK/local/our-get.bin")"
read -r ref_put ref_put_cpu <<<"$(rate "$ref" "put $WORK/local/src.bin ref-put.bin")"
read -r our_put our_put_cpu <<<"$(rate "$ours" "put $WORK/local/src.bin /docs/our-put.bin")"
cmp "$WORK/local/src.bin" "$WORK/local/our-get.bin"
cmp "$WORK/local/src.bin" "$WORK/share/our-put.bin"

for dir in get put; do
  o=our_$dir r=ref_$dir oc=our_${dir}_cpu rc=ref_${dir}_cpu
  printf 'sftp %d MiB  %s: ours %s MB/s, sftp-server %s MB/s, ratio %.2f  (CPU s/GiB: ours %s, sftp-server %s)\n' \
    "$MIB" "$dir" "${!o}" "${!r}" "$(awk -v a="${!o}" -v b="${!r}" 'BEGIN { print a / b }')" "${!oc}" "${!rc}"
done
