#!/usr/bin/env bash
# OpenSSH's sftp client against our SFTP server, over the server command's stdin/stdout
# (`sftp -D`, no SSH). Usage: sftp_openssh_test.sh BUILD_DIR. Exit 0 means every check passed.
#
# The server serves two shares: "docs" (read-write) on $SFTP_RW_DIR and "pics" (read-only)
# on $SFTP_RO_DIR, both temporary folders this script creates and fills. By default the
# server is "$BUILD_DIR/sftp-local docs=$SFTP_RW_DIR:rw pics=$SFTP_RO_DIR". Set
# SFTP_SERVER_CMD to run another one (a bridge to a node, say); the literal words
# $SFTP_RW_DIR and $SFTP_RO_DIR in it are replaced by the folders, and both are exported.
set -uo pipefail

BUILD=${1:?usage: $0 BUILD_DIR}
command -v sftp >/dev/null || { echo "FAIL: OpenSSH sftp client not installed"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sftp-conf.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export SFTP_RW_DIR="$WORK/rw" SFTP_RO_DIR="$WORK/ro"
LOCAL="$WORK/local"
mkdir -p "$SFTP_RW_DIR" "$SFTP_RO_DIR" "$LOCAL"

if [[ -n "${SFTP_SERVER_CMD:-}" ]]; then
  SERVER=${SFTP_SERVER_CMD//'$SFTP_RW_DIR'/$SFTP_RW_DIR}
  SERVER=${SERVER//'$SFTP_RO_DIR'/$SFTP_RO_DIR}
else
  SERVER="$BUILD/sftp-local docs=$SFTP_RW_DIR:rw pics=$SFTP_RO_DIR"
  [[ -x "$BUILD/sftp-local" ]] || { echo "FAIL: $BUILD/sftp-local not built"; exit 1; }
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
show() { sed 's/^/    /' "$WORK/out"; }

# Runs the batch given on stdin; the client's output (both streams) lands in $WORK/out.
# Returns sftp's status, which is non-zero when a command not marked with "-" failed.
batch() {
  cat >"$WORK/batch"
  timeout 120 sftp -b "$WORK/batch" -D "$SERVER" >"$WORK/out" 2>&1
}

# expect_refusal NAME TEXT COMMAND: the command fails and the client prints TEXT.
expect_refusal() {
  local name=$1 text=$2 cmd=$3
  printf -- '-%s\n' "$cmd" | batch
  if grep -qF "$text" "$WORK/out"; then pass "$name"; else fail "$name (want \"$text\")"; show; fi
}

same() {  # same NAME FILE1 FILE2
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1 ($2 and $3 differ)"; fi
}

# --- fixtures ---------------------------------------------------------------------------
BIG_SIZE=$((3 * 1024 * 1024 + 12345))  # several reads of the largest size, and a short last one
head -c "$BIG_SIZE" /dev/urandom >"$LOCAL/big.bin"
printf 'small file\n' >"$LOCAL/small.txt"
: >"$LOCAL/empty"
head -c 4096 /dev/urandom >"$SFTP_RO_DIR/photo.jpg"
mkdir "$SFTP_RW_DIR/many"
for i in $(seq -w 1 250); do : >"$SFTP_RW_DIR/many/entry$i"; done
# Halves of big.bin on each side, for the resumed transfers.
head -c $((1024 * 1024)) "$LOCAL/big.bin" >"$SFTP_RW_DIR/partial.bin"
head -c $((1024 * 1024)) "$LOCAL/big.bin" >"$LOCAL/partial.back"

# --- transfers and commands that must all succeed -------------------------------------------
if batch <<END
ls /
put $LOCAL/big.bin /docs/big.bin
put $LOCAL/empty /docs/empty
ls -l /docs
get /docs/big.bin $LOCAL/big.back
reget /docs/big.bin $LOCAL/partial.back
reput $LOCAL/big.bin /docs/partial.bin
mkdir /docs/newdir
put $LOCAL/small.txt /docs/newdir/small.txt
rename /docs/newdir/small.txt /docs/newdir/renamed.txt
get /docs/newdir/renamed.txt $LOCAL/renamed.back
get /pics/photo.jpg $LOCAL/photo.back
cd /docs/many
ls -1
END
then
  pass "batch of transfers and commands"
else
  fail "batch of transfers and commands"
  show
fi
out=$(cat "$WORK/out")

same "put" "$LOCAL/big.bin" "$SFTP_RW_DIR/big.bin"
same "get" "$LOCAL/big.bin" "$LOCAL/big.back"
same "reget" "$LOCAL/big.bin" "$LOCAL/partial.back"
same "reput" "$LOCAL/big.bin" "$SFTP_RW_DIR/partial.bin"
same "get from a read-only share" "$SFTP_RO_DIR/photo.jpg" "$LOCAL/photo.back"
same "rename, then get" "$LOCAL/small.txt" "$LOCAL/renamed.back"
if [[ -f "$SFTP_RW_DIR/empty" && ! -s "$SFTP_RW_DIR/empty" ]]; then
  pass "put of an empty file"
else
  fail "put of an empty file"
fi
if [[ -f "$SFTP_RW_DIR/newdir/renamed.txt" && ! -e "$SFTP_RW_DIR/newdir/small.txt" ]]; then
  pass "mkdir and rename"
else
  fail "mkdir and rename"
fi
root_names=$(sed -n '/^sftp> ls \/$/,/^sftp> /{/^sftp> /d;p}' <<<"$out" | tr -s ' \t' '\n\n' |
  grep -v '^$' | sort | tr '\n' ' ')
if [[ "$root_names" == "/docs /pics " ]]; then
  pass "ls / shows the shares"
else
  fail "ls / shows the shares (got: $root_names)"
fi
if grep -qE "^-rw-r--r-- +1 .* $BIG_SIZE .* big\\.bin\$" <<<"$out"; then
  pass "ls -l prints long names"
else
  fail "ls -l prints long names"
fi
count=$(grep -c '^entry[0-9][0-9][0-9]$' <<<"$out")
if [[ "$count" == 250 ]]; then pass "250-entry directory"; else fail "250-entry directory (listed $count)"; fi

# --- removals ----------------------------------------------------------------------------
if batch <<END
rm /docs/newdir/renamed.txt
rmdir /docs/newdir
END
then
  if [[ ! -e "$SFTP_RW_DIR/newdir" ]]; then pass "rm and rmdir"; else fail "rm and rmdir (folder left)"; fi
else
  fail "rm and rmdir"
  show
fi

# --- refusals ----------------------------------------------------------------------------
expect_refusal "put into a read-only share" "Permission denied" "put $LOCAL/small.txt /pics/new.txt"
expect_refusal "mkdir in a read-only share" "Permission denied" "mkdir /pics/dir"
expect_refusal "rm in a read-only share" "Permission denied" "rm /pics/photo.jpg"
expect_refusal "rename in a read-only share" "Permission denied" "rename /pics/photo.jpg /pics/x.jpg"
expect_refusal "rename across shares" "Permission denied" "rename /docs/big.bin /pics/big.bin"
expect_refusal "rmdir of a share" "Permission denied" "rmdir /docs"
expect_refusal "put beside the shares" "No such file" "put $LOCAL/small.txt /small.txt"
expect_refusal "symlink" "Operation unsupported" "symlink /docs/big.bin /docs/link"
expect_refusal "symlink in a read-only share" "Permission denied" "symlink /pics/photo.jpg /pics/link"
expect_refusal "get from no share" "not found" "get /nope/file $LOCAL/nope"
expect_refusal "share names match exactly" "not found" "get /Docs/big.bin $LOCAL/nope"
if [[ -f "$SFTP_RO_DIR/photo.jpg" && ! -e "$SFTP_RO_DIR/new.txt" && ! -e "$SFTP_RO_DIR/dir" &&
      ! -e "$SFTP_RO_DIR/x.jpg" && ! -e "$SFTP_RO_DIR/big.bin" && -f "$SFTP_RW_DIR/big.bin" &&
      ! -e "$SFTP_RW_DIR/link" && ! -e "$SFTP_RO_DIR/link" ]]; then
  pass "refusals changed nothing"
else
  fail "refusals changed nothing"
fi

# The client has no readlink command: send INIT and READLINK /docs/empty by hand, close the
# input, and read the code of the STATUS that follows the VERSION reply.
printf '\x00\x00\x00\x05\x01\x00\x00\x00\x03\x00\x00\x00\x14\x13\x00\x00\x00\x07\x00\x00\x00\x0b/docs/empty' |
  timeout 30 $SERVER >"$WORK/raw" 2>/dev/null
mapfile -t bytes < <(od -An -tu1 -v "$WORK/raw" | tr -s ' ' '\n' | grep -v '^$')
status_ok=0
if ((${#bytes[@]} >= 4)); then
  s=$((4 + ((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3])))
  # STATUS: length(4) type(1)=101 id(4)=7 code(4)=8
  if ((${#bytes[@]} >= s + 13)) && ((bytes[s + 4] == 101 && bytes[s + 8] == 7 && bytes[s + 12] == 8)); then
    status_ok=1
  fi
fi
if ((status_ok)); then pass "readlink is unsupported"; else fail "readlink is unsupported (reply: ${bytes[*]})"; fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
