#!/usr/bin/env bash
# Hostile peers against a headless Pylon on loopback. The node serves a folder and has two
# paired devices, the main app and a second one; then, one attack at a time, strangers
# (hostile-peer) or the second device try to wear it down while the main app sends a
# heartbeat and lists the folder over SFTP every two seconds. Prints, per attack, the node's
# peak RSS, threads and open descriptors next to its idle figures, the heartbeats and
# listings that succeeded, and whether the rise stays within the goal (RSS +64 MiB,
# threads +64).
#
#   bench/hostile.sh BUILD_DIR [SECONDS]      (default 20 s per attack)
#
# The session attack holds the serving session from the second device without a byte
# moving; the main app takes it over once that device has been idle for a minute, so its
# listings fail for about that long by design, and the line says when the first succeeded.
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [SECONDS]}")
SECS=${2:-20}
PEER=$BUILD/pylon-peer
HOSTILE=$BUILD/hostile-peer
command -v sftp >/dev/null || { echo "hostile: sftp (openssh-client) missing"; exit 0; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hostile-bench.XXXXXX")
BG=()
cleanup() {
  for p in "${BG[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/share" "$WORK/server" "$WORK/main" "$WORK/second"
echo hello >"$WORK/share/hello.txt"

mkfifo "$WORK/console"
exec 3<>"$WORK/console"
"$PEER" serve --state "$WORK/server" --open-pairing --local-only --no-mdns \
  --listen /ip4/127.0.0.1/tcp/0 --share "docs=$WORK/share" <&3 >"$WORK/serve.out" 2>"$WORK/serve.err" &
NODE=$!
BG+=("$NODE")
for _ in $(seq 1 200); do
  [[ -s "$WORK/serve.out" ]] && break
  sleep 0.05
done
FIRST=$(head -n 1 "$WORK/serve.out")
ADDR=$(grep -o '"/ip4/127\.0\.0\.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*"' <<<"$FIRST" | head -n 1 | tr -d '"')
CODE=$(grep -o '"code":"[^"]*"' <<<"$FIRST" | cut -d'"' -f4)
[[ -n $ADDR && -n $CODE ]] || { echo "hostile: the node did not start: $FIRST" >&2; exit 1; }
"$PEER" pair "$ADDR" "$CODE" --state "$WORK/main" >/dev/null
echo open-pairing >&3
sleep 0.3
"$PEER" pair "$ADDR" "$CODE" --state "$WORK/second" >/dev/null

# figures PID: "RSS_KiB THREADS FDS" now.
figures() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  fds=$(ls "/proc/$1/fd" | wc -l)
  echo "$rss $threads $fds"
}
# sample PID SECONDS OUT: the peaks of each figure over SECONDS, written to OUT.
sample() {
  local pr=0 pt=0 pf=0 r t f end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    read -r r t f <<<"$(figures "$1")"
    ((r > pr)) && pr=$r
    ((t > pt)) && pt=$t
    ((f > pf)) && pf=$f
    echo "$pr $pt $pf" >"$3"
    sleep 0.2
  done
}
# checks SECONDS: the main app's heartbeats and SFTP listings every two seconds; prints
# "BEATS_OK TRIES LS_OK FIRST_LS_OK_AFTER_S".
checks() {
  local beats=0 ls=0 tries=0 first=- start=$SECONDS end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    tries=$((tries + 1))
    timeout 10 "$PEER" beat "$ADDR" --state "$WORK/main" >/dev/null 2>&1 && beats=$((beats + 1))
    if echo "ls /docs" | timeout 10 sftp -q -b - -D "$PEER sftp $ADDR --state $WORK/main" 2>/dev/null |
      grep -q hello.txt; then
      ls=$((ls + 1))
      [[ $first == - ]] && first=$((SECONDS - start))
    fi
    sleep 2
  done
  echo "$beats $tries $ls $first"
}

sample "$NODE" 3 "$WORK/idle.peak"
read -r IR IT IF <"$WORK/idle.peak"
printf 'idle: RSS %.1f MiB, threads %d, fds %d\n' "$(awk -v k="$IR" 'BEGIN { print k / 1024 }')" "$IT" "$IF"

# attack NAME DESCRIPTION SECONDS COMMAND...: runs COMMAND in the background for the attack.
attack() {
  local name=$1 what=$2 secs=$3
  shift 3
  "$@" >"$WORK/$name.attack" 2>&1 &
  local pid=$!
  sleep 2  # let it build up
  sample "$NODE" "$secs" "$WORK/$name.peak" &
  local sampler=$!
  local res
  res=$(checks "$secs")
  wait "$sampler" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local r t f beats tries ls first
  read -r r t f <"$WORK/$name.peak"
  read -r beats tries ls first <<<"$res"
  local dr=$(((r - IR) / 1024)) dt=$((t - IT)) df=$((f - IF))
  local goal=yes
  ((dr > 64 || dt > 64)) && goal=no
  printf '%-9s %-44s RSS %.1f MiB (%+d), threads %d (%+d), fds %d (%+d); heartbeat %d/%d, sftp ls %d/%d (first after %ss); within goal: %s\n' \
    "$name" "($what)" "$(awk -v k="$r" 'BEGIN { print k / 1024 }')" "$dr" "$t" "$dt" "$f" "$df" \
    "$beats" "$tries" "$ls" "$tries" "$first" "$goal"
  sleep 2  # let the node settle before the next attack
}

attack handshake "300 TCP connections that send nothing" "$SECS" \
  "$HOSTILE" handshake "$ADDR" --count 300 --seconds $((SECS + 5))
attack spread "600 silent TCP from 40 loopback addresses" "$SECS" \
  "$HOSTILE" handshake "$ADDR" --count 600 --sources 40 --seconds $((SECS + 5))
echo open-pairing >&3
attack idle "300 idle unpaired connections, window open" "$SECS" \
  "$HOSTILE" idle "$ADDR" --count 300 --seconds $((SECS + 5))
echo open-pairing >&3
attack streams "16 unpaired peers x 1000 pairing streams" "$SECS" \
  "$HOSTILE" streams "$ADDR" --count 16 --per-conn 1000 --seconds $((SECS + 5))
# The second device opens an SFTP session and then moves nothing.
attack session "another paired device holds an idle SFTP session" $((SECS + 60)) \
  bash -c "sleep $((SECS + 70)) | '$PEER' sftp '$ADDR' --state '$WORK/second'"
