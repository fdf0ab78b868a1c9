#!/usr/bin/env bash
# The NAT test bed behaves as each NAT type should: a host behind each router asks two
# public echo servers what address they see (mapping), then public hosts try to reach that
# address: the echo server again (always allowed), the same server from another port, and
# a host it never contacted (filtering). Usage: nat_bed_test.sh [BUILD_DIR] (unused).
set -euo pipefail
HERE=$(cd "$(dirname "$0")/../netns" && pwd)
source "$HERE/nat_bed.sh"
natbed_available || { echo "nat bed: needs root, network namespaces and nft; skipped"; exit 0; }
OUT=$(mktemp -d)
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
fail() { echo "nat bed: FAIL: $*" >&2; exit 1; }

natbed_up
natbed_public s1 10
natbed_public s2 11
natbed_public s3 12
natbed_spawn s1 "$OUT/s1" python3 "$HERE/nat_probe.py" echo 3478
natbed_spawn s2 "$OUT/s2" python3 "$HERE/nat_probe.py" echo 3478
for s in s1 s2; do
  for _ in $(seq 300); do grep -q ready "$OUT/$s" && break; sleep 0.1; done
done

# type, then the expected: kept port, same mapping for both servers, and what comes in from
# the server's other port and from the stranger.
CASES=(
  "full-cone yes yes yes yes"
  "address-restricted yes yes yes no"
  "port-restricted yes yes no no"
  "symmetric no no no no"
)
n=20
for c in "${CASES[@]}"; do
  read -r type kept same other stranger <<<"$c"
  n=$((n + 1))
  natbed_lan "r$n" "$type" "$n"
  natbed_host "h$n" "r$n" 2
  log=$OUT/h$n
  natbed_spawn "h$n" "$log" python3 "$HERE/nat_probe.py" inside 4000 203.0.113.10:3478 203.0.113.11:3478
  for _ in $(seq 300); do grep -q "^ready" "$log" && break; sleep 0.1; done
  grep -q '^ready' "$log" || fail "$type: no answers from the echo servers: $(cat "$log")"
  m1=$(awk '$2 == "203.0.113.10:3478" { print $3 }' "$log")
  m2=$(awk '$2 == "203.0.113.11:3478" { print $3 }' "$log")
  [[ ${m1%:*} == 203.0.113.$n ]] || fail "$type: mapped to $m1, not to the router's address"
  got_kept=no; [[ ${m1#*:} == 4000 ]] && got_kept=yes
  got_same=no; [[ $m1 == "$m2" ]] && got_same=yes
  probe=$NATBED_LAST_PID
  natbed_exec s1 python3 "$HERE/nat_probe.py" poke 3479 "$m1"
  natbed_exec s3 python3 "$HERE/nat_probe.py" poke 5000 "$m1"
  # The echo server's late answer comes 1 s after the ask; the pokes were sent before it.
  for _ in $(seq 100); do grep -q '^late 203.0.113.10:3478$' "$log" && break; sleep 0.1; done
  sleep 0.3
  kill "$probe" 2>/dev/null || true
  wait "$probe" || true
  got_other=no; grep -q '^from 203.0.113.10:3479$' "$log" && got_other=yes
  got_stranger=no; grep -q '^from 203.0.113.12:5000$' "$log" && got_stranger=yes
  grep -q '^late 203.0.113.10:3478$' "$log" || fail "$type: the server's own late answer did not come in"
  want="$kept $same $other $stranger"
  got="$got_kept $got_same $got_other $got_stranger"
  [[ $got == "$want" ]] || fail "$type: kept/same/other-port/stranger = $got, want $want ($(tr '\n' ' ' <"$log"))"
  echo "nat bed: $type ok (mapped $m1, then $m2)"
done
echo "nat bed: done"
