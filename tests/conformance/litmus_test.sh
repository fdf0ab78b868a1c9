#!/usr/bin/env bash
# litmus against our WebDAV server on a fresh read-write share.
#
#   litmus_test.sh BUILD_DIR
#
# The server is BUILD_DIR/dav-local unless DAV_SERVER_CMD is set: a shell command, run with
# DAV_SHARE_DIR (an empty directory) and DAV_SHARE_NAME in its environment, that serves that
# directory read-write under that name on 127.0.0.1 and prints the port as its first line.
# Passes when every litmus test of the suites basic, copymove, props, locks and http passes,
# apart from the ones listed in KNOWN_FAILURES.
set -u

build=${1:?usage: litmus_test.sh BUILD_DIR}
command -v litmus >/dev/null || { echo "litmus is not installed"; exit 1; }

# Tests allowed to fail, one per line: "suite:test reason".
KNOWN_FAILURES=$(cat <<'LIST'
LIST
)

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -- "-$server_pid" 2>/dev/null || kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export DAV_SHARE_NAME=litmus
export DAV_SHARE_DIR="$work/share"
mkdir -p "$DAV_SHARE_DIR"
cmd=${DAV_SERVER_CMD:-"exec \"$build/dav-local\" --port 0 \"\$DAV_SHARE_NAME=\$DAV_SHARE_DIR:rw\""}

# A session of its own, so the whole group can be stopped at the end.
setsid bash -c "$cmd" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(head -n 1 "$work/server.out" 2>/dev/null | tr -dc '0-9')
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the server printed no port"
  cat "$work/server.err"
  exit 1
fi

url="http://127.0.0.1:$port/$DAV_SHARE_NAME/"
(cd "$work" && litmus -k "$url" basic copymove props locks http) >"$work/litmus.out" 2>&1
cat "$work/litmus.out"

# Test lines look like " 4. put_get..................... pass"; suites start with
# "-> running `name':".
status=0
suite=""
while IFS= read -r line; do
  if [[ $line =~ ^-\>\ running\ \`([a-z]+) ]]; then
    suite=${BASH_REMATCH[1]}
  elif [[ $line =~ ^\ *[0-9]+\.\ ([a-z0-9_]+)\.*\ (FAIL|SKIPPED) ]]; then
    name="$suite:${BASH_REMATCH[1]}"
    if grep -q "^$name " <<<"$KNOWN_FAILURES"; then
      echo "known failure: $name"
    else
      echo "UNEXPECTED ${BASH_REMATCH[2]}: $name"
      status=1
    fi
  fi
done <"$work/litmus.out"

for s in basic copymove props locks http; do
  if ! grep -q "<- summary for \`$s'" "$work/litmus.out"; then
    echo "suite $s did not run"
    status=1
  fi
done
if [ $status -ne 0 ] && [ -s "$work/server.err" ]; then
  echo "--- server log"
  tail -n 50 "$work/server.err"
fi
exit $status
