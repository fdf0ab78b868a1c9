#!/usr/bin/env bash
# WebDAV through our server behind a real libp2p connection (a headless Pylon and the
# `pylon-peer webdav` bridge) against Apache's mod_dav_fs directly on loopback, in the same
# run, with curl on tmpfs: GET and PUT of a large file and 200 PROPFIND Depth 1 of a
# 250-entry folder on one kept-alive connection. Prints both, the ratio ours/reference, and
# the CPU time each used (curl and all server processes).
#
#   bench/webdav_transfer.sh BUILD_DIR [MiB]      (default 1024 MiB; `make bench` installs apache2)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [MiB]}")
MIB=${2:-1024}
HERE=$(cd "$(dirname "$0")" && pwd)
APACHE=/usr/sbin/apache2
[[ -x $APACHE && -f /usr/lib/apache2/modules/mod_dav_fs.so ]] ||
  { echo "webdav_transfer: apache2 with mod_dav_fs is not installed; skipped"; exit 0; }
BASE=/dev/shm
[[ -d $BASE && -w $BASE ]] || BASE=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$BASE/dav-bench.XXXXXX")
OURS_PID="" REF_PID=""
cleanup() {
  [[ -n $OURS_PID ]] && kill -- "-$OURS_PID" 2>/dev/null
  [[ -n $REF_PID ]] && kill "$REF_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/ours/many" "$WORK/ref/many" "$WORK/state" "$WORK/local"
chmod 777 "$WORK/ref" "$WORK/ref/many"  # Apache's worker runs as nobody
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/local/src.bin"
for d in ours ref; do
  cp "$WORK/local/src.bin" "$WORK/$d/src.bin"
  for i in $(seq -w 1 250); do head -c 1000 /dev/zero >"$WORK/$d/many/entry$i"; done
done
chmod 666 "$WORK/ref/src.bin"

# A port nothing listens on (checked through bash's /dev/tcp).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
REF_PORT=$(free_port)
cat >"$WORK/httpd.conf" <<CONF
ServerRoot /usr/lib/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:$REF_PORT
PidFile $WORK/httpd.pid
ErrorLog $WORK/httpd.err
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule dav_module modules/mod_dav.so
LoadModule dav_fs_module modules/mod_dav_fs.so
User nobody
Group nogroup
DavLockDB $WORK/davlock
DocumentRoot $WORK/ref
<Directory $WORK/ref>
  Dav On
  Require all granted
</Directory>
CONF
chmod 777 "$WORK"
# Each server in a process group of its own, so that its CPU time can be read off /proc.
setsid "$APACHE" -f "$WORK/httpd.conf" -DFOREGROUND &
REF_PID=$!

setsid bash "$HERE/../tests/conformance/pylon_bridge.sh" "$BUILD" "$WORK/state" webdav \
  "docs=$WORK/ours:rw" -- --listen 127.0.0.1:0 >"$WORK/bridge.out" 2>"$WORK/bridge.err" &
OURS_PID=$!
for _ in $(seq 1 200); do
  [[ -s $WORK/bridge.out ]] && break
  sleep 0.05
done
OUR_PORT=$(head -n 1 "$WORK/bridge.out" | grep -o '"port":[0-9]*' | tr -dc 0-9)
[[ -n $OUR_PORT ]] || { echo "webdav_transfer: the bridge did not start"; cat "$WORK/bridge.err"; exit 1; }
sleep 0.3
ours="http://127.0.0.1:$OUR_PORT/docs"
ref="http://127.0.0.1:$REF_PORT"

# CPU seconds used so far by the processes of process group $1.
group_cpu() {
  cat /proc/[0-9]*/stat 2>/dev/null |
    awk -v g="$1" -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); if ($3 == g) s += $12 + $13 + $14 + $15 }
                                              END { printf "%.3f", s / t }'
}
# run_cpu OUT PGID CMD...: runs CMD with its output in OUT and prints the CPU seconds that CMD
# and the server in process group PGID used meanwhile.
run_cpu() {
  local out=$1 pg=$2 before after own
  shift 2
  before=$(group_cpu "$pg")
  own=$( ("$@" >"$out"; times) | awk 'END { split($1, u, /[ms]/); split($2, s, /[ms]/);
                                            printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  after=$(group_cpu "$pg")
  awk -v a="$before" -v b="$after" -v o="$own" 'BEGIN { printf "%.3f", b - a + o }'
}
# bulk URL PGID get|put: "MB/s CPU", best of two: the rate and the CPU seconds per GiB that
# curl and the server used. The CPU figure barely depends on what else the machine runs.
bulk() {
  local best=0 cpu=0 c r
  for _ in 1 2; do
    if [[ $3 == get ]]; then
      c=$(run_cpu "$WORK/speed" "$2" curl -sf -o /dev/null -w '%{speed_download}' "$1/src.bin")
    else
      c=$(run_cpu "$WORK/speed" "$2" curl -sf -o /dev/null -T "$WORK/local/src.bin" \
        -w '%{speed_upload}' "$1/put.bin")
    fi
    r=$(awk -v b="$(cat "$WORK/speed")" 'BEGIN { printf "%.0f", b / 1e6 }')
    if ((r > best)); then
      best=$r
      cpu=$(awk -v c="$c" -v m="$MIB" 'BEGIN { printf "%.2f", c * 1024 / m }')
    fi
  done
  echo "$best $cpu"
}
# propfind URL PGID: milliseconds and CPU milliseconds per PROPFIND, over 200 on one connection.
# curl's -X and -H apply to every URL of the command line (given once, not once per URL, or
# the headers pile up request after request); every answer must be a 207.
propfind() {
  local urls=() t0 t1 c
  for _ in $(seq 1 200); do urls+=("$1/many/" -o /dev/null); done
  t0=$(date +%s%N)
  c=$(run_cpu "$WORK/codes" "$2" curl -s -w '%{http_code}\n' -X PROPFIND -H "Depth: 1" "${urls[@]}")
  t1=$(date +%s%N)
  [[ $(grep -c '^207$' "$WORK/codes") == 200 ]] ||
    { echo "webdav_transfer: PROPFIND of $1 did not answer 207 every time" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$c" 'BEGIN { printf "%.2f %.2f", (b - a) / 200 / 1e6, c * 1000 / 200 }'
}

curl -sf -o /dev/null "$ref/src.bin"  # warm both
curl -sf -o /dev/null "$ours/src.bin"
read -r ref_get ref_get_cpu <<<"$(bulk "$ref" "$REF_PID" get)"
read -r our_get our_get_cpu <<<"$(bulk "$ours" "$OURS_PID" get)"
read -r ref_put ref_put_cpu <<<"$(bulk "$ref" "$REF_PID" put)"
read -r our_put our_put_cpu <<<"$(bulk "$ours" "$OURS_PID" put)"
cmp "$WORK/local/src.bin" "$WORK/ours/put.bin"
read -r ref_pf ref_pf_cpu <<<"$(propfind "$ref" "$REF_PID")"
read -r our_pf our_pf_cpu <<<"$(propfind "$ours" "$OURS_PID")"
[[ -n $ref_pf && -n $our_pf ]] || exit 1
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "webdav $MIB MiB GET: ours $our_get MB/s, Apache $ref_get MB/s, ratio $(ratio "$our_get" "$ref_get")" \
  " (CPU s/GiB: ours $our_get_cpu, Apache $ref_get_cpu)"
echo "webdav $MIB MiB PUT: ours $our_put MB/s, Apache $ref_put MB/s, ratio $(ratio "$our_put" "$ref_put")" \
  " (CPU s/GiB: ours $our_put_cpu, Apache $ref_put_cpu)"
echo "webdav PROPFIND Depth 1, 250 entries: ours $our_pf ms, Apache $ref_pf ms" \
  "(ratio of times $(ratio "$our_pf" "$ref_pf"); CPU ms each: ours $our_pf_cpu, Apache $ref_pf_cpu)"
