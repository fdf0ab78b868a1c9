#!/usr/bin/env bash
# litmus against our WebDAV server on a fresh read-write share.
#
#   litmus_test.sh BUILD_DIR
#
# The server is BUILD_DIR/dav-local unless DAV_SERVER_CMD is set: a shell command, run with
# DAV_SHARE_DIR (an empty directory) and DAV_SHARE_NAME in its environment, that serves that
# directory read-write under that name on 127.0.0.1 and prints the port as its first line.
#
# Runs the suites basic, copymove, props, locks and http, and passes when every test passes
# apart from those in PER_CONNECTION_FAILURES. With dav-local it also runs them once more
# with --shared-state, where every test must pass.
set -u

build=${1:?usage: litmus_test.sh BUILD_DIR}
command -v litmus >/dev/null || { echo "litmus is not installed"; exit 1; }

# Tests that fail because locks live per connection (as they live per p2p stream in the
# node): litmus sends its "other user" requests on a second connection, and neon opens a new
# connection for every LOCK, so a lock is invisible elsewhere and earlier locks are gone.
# One "suite:test reason" per line.
PER_CONNECTION_FAILURES=$(cat <<'LIST'
locks:notowner_modify a second connection does not see the first one's locks
locks:notowner_lock a second connection does not see the first one's locks
LIST
)

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -- "-$server_pid" 2>/dev/null || kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# run_litmus LABEL COMMAND KNOWN_FAILURES: 0 when only known failures occurred.
run_litmus() {
  local label=$1 cmd=$2 known=$3 dir="$work/$1"
  mkdir -p "$dir/share"
  export DAV_SHARE_NAME=litmus DAV_SHARE_DIR="$dir/share"
  # A session of its own, so the whole group can be stopped at the end.
  setsid bash -c "$cmd" >"$dir/server.out" 2>"$dir/server.err" &
  server_pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$dir/server.out" 2>/dev/null | tr -dc '0-9')
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "[$label] the server printed no port"
    cat "$dir/server.err"
    stop_server
    return 1
  fi
  (cd "$dir" && TESTS="basic copymove props locks http" litmus -k \
    "http://127.0.0.1:$port/$DAV_SHARE_NAME/") >"$dir/litmus.out" 2>&1
  stop_server

  echo "=== litmus, $label"
  grep -E '^<- summary|WARNING' "$dir/litmus.out"
  # Test lines read " 4. put_get..... pass"; a suite starts with "-> running `name':".
  local status=0 suite="" line name
  while IFS= read -r line; do
    if [[ $line =~ ^-\>\ running\ \`([a-z]+) ]]; then
      suite=${BASH_REMATCH[1]}
    elif [[ $line =~ ([0-9]+)\.\ ([a-z0-9_]+)\.*\ (FAIL|SKIPPED)(.*)$ ]]; then
      name="$suite:${BASH_REMATCH[2]}"
      if grep -q "^$name " <<<"$known"; then
        echo "known failure: $name ${BASH_REMATCH[4]}"
      else
        echo "UNEXPECTED ${BASH_REMATCH[3]}: $name ${BASH_REMATCH[4]}"
        status=1
      fi
    fi
  done <"$dir/litmus.out"
  local s
  for s in basic copymove props locks http; do
    if ! grep -q "<- summary for \`$s'" "$dir/litmus.out"; then
      echo "suite $s did not run"
      status=1
    fi
  done
  if [ $status -ne 0 ]; then
    echo "--- litmus output"
    cat "$dir/litmus.out"
    echo "--- server log"
    tail -n 50 "$dir/server.err"
  fi
  return $status
}

result=0
if [ -n "${DAV_SERVER_CMD:-}" ]; then
  # DAV_STRICT=1: the custom server keeps locks across connections, so nothing may fail.
  allowed=$PER_CONNECTION_FAILURES
  [ "${DAV_STRICT:-0}" = 1 ] && allowed=""
  run_litmus custom "$DAV_SERVER_CMD" "$allowed" || result=1
else
  local_cmd="exec \"$build/dav-local\" --port 0"
  run_litmus per-connection "$local_cmd \"\$DAV_SHARE_NAME=\$DAV_SHARE_DIR:rw\"" \
    "$PER_CONNECTION_FAILURES" || result=1
  run_litmus shared-state "$local_cmd --shared-state \"\$DAV_SHARE_NAME=\$DAV_SHARE_DIR:rw\"" \
    "" || result=1
fi
exit $result
