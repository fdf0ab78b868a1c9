#!/usr/bin/env bash
# Two paired Pylon nodes behind two NATs, a relay on the public segment: the nodes reserve
# with the relay (their own relay, PYLON_RELAY_ADDRS), one dials the other through it, and
# the limited relayed link must be upgraded to a direct connection by hole punching, after
# which the relayed one is closed as superseded. Checks the log lines of every step. Each
# case (a transport the nodes listen on, then a NAT pair) runs at once in its own part of
# the bed. Usage: holepunch_node_netns_test.sh
# BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: holepunch_node_netns_test.sh BUILD_DIR}
PEER=$BUILD/pylon-peer
HERE=$(cd "$(dirname "$0")/../netns" && pwd)
source "$HERE/nat_bed.sh"
natbed_available || { echo "holepunch node: needs root, network namespaces and nft; skipped"; exit 0; }
OUT=$(mktemp -d)
fail() {
  echo "holepunch node: FAIL: $*" >&2
  for f in "$OUT"/*.out "$OUT"/*/pylon-linux.log; do
    [[ -s $f ]] && { echo "--- $f:" >&2; tail -n 60 "$f" >&2; }
  done
  exit 1
}
wait_for() { # FILE PATTERN TENTHS
  for _ in $(seq "$3"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Milliseconds since the epoch of a log line's timestamp (2026-01-02T03:04:05.678Z).
line_ms() { date -d "$(cut -c1-24 <<<"$1")" +%s%3N; }

# The dialling side first: behind a full-cone NAT the other side's SYN reaches its listener
# directly, which is where the two sides' handshake roles must agree without any luck.
PAIRS=("tcp port-restricted port-restricted" "tcp full-cone symmetric"
  "tcp symmetric address-restricted" "quic port-restricted port-restricted")
# The listen address of a transport, and the part of a direct address after the IP.
listen_of() { [[ $1 == tcp ]] && echo /ip4/0.0.0.0/tcp/4001 || echo /ip4/0.0.0.0/udp/4001/quic-v1; }
port_of() { [[ $1 == tcp ]] && echo /tcp/4001 || echo /udp/4001/quic-v1; }

natbed_up
# After natbed_up, which sets a trap of its own.
trap 'natbed_cleanup; rm -rf "$OUT"' EXIT
natbed_public relay 10
natbed_spawn relay "$OUT/relay.out" "$PEER" relay --listen /ip4/0.0.0.0/tcp/4001
wait_for "$OUT/relay.out" peerId 50 || fail "relay did not start"
RID=$(head -1 "$OUT/relay.out" | sed 's/.*"peerId":"\([^"]*\)".*/\1/')
RELAY=/ip4/203.0.113.10/tcp/4001/p2p/$RID

# Nothing here may reach beyond the bed: the broker is a closed port on the host's own
# loopback, the DHT's only bootstrap peer the relay (which speaks no DHT), no port mapping.
export PYLON_RELAY_ADDRS=$RELAY PYLON_RENDEZVOUS_URL=http://127.0.0.1:9 PYLON_DEBUG=1
serve() { # HOST NAME TRANSPORT [EXTRA...]
  local host=$1 name=$2 t=$3
  shift 3
  natbed_spawn "$host" "$OUT/$name.out" bash -c 'f=$1; shift; exec "$@" <"$f"' - "$OUT/$name.in" \
    "$PEER" serve --state "$OUT/$name" --no-mdns --listen "$(listen_of "$t")" \
    --dht-bootstrap "$RELAY" --name "$name" "$@"
}

n=20
for p in "${PAIRS[@]}"; do
  read -r t ta tb <<<"$p"
  natbed_pair "$n" "$ta" "$tb"
  # Each node's identity first (a local-only start), then each pins the other.
  ids=()
  for side in a b; do
    natbed_exec "$side$n" timeout 5 "$PEER" serve --state "$OUT/$side$n" --local-only --no-mdns \
      --listen /ip4/127.0.0.1/tcp/0 </dev/null >"$OUT/$side$n.id" 2>&1 &
    ids+=($!)
  done
  for side in a b; do wait_for "$OUT/$side$n.id" peerId 50 || true; done
  kill "${ids[@]}" 2>/dev/null || true
  wait "${ids[@]}" 2>/dev/null || true
  AID=$(natbed_peer_id "$OUT/a$n.id")
  BID=$(natbed_peer_id "$OUT/b$n.id")
  [[ -n $AID && -n $BID ]] || fail "no identities: $(cat "$OUT/a$n.id" "$OUT/b$n.id")"
  echo "[\"$BID\"]" >"$OUT/a$n/pinned.json"
  echo "[\"$AID\"]" >"$OUT/b$n/pinned.json"
  rm -f "$OUT"/?"$n"/pylon-linux.log
  for side in a b; do mkfifo "$OUT/$side$n.in"; done
  serve "a$n" "a$n" "$t"
  serve "b$n" "b$n" "$t"
  # Keeps the consoles open; the dial command goes to a's.
  eval "exec {fd_a$n}>\"$OUT/a$n.in\" {fd_b$n}>\"$OUT/b$n.in\""
  n=$((n + 2))
done

# The relay client makes its first reservation 15 s after the start.
n=20
for p in "${PAIRS[@]}"; do
  for side in a b; do
    wait_for "$OUT/$side$n/pylon-linux.log" "relay: reservation relays=\[" 250 ||
      fail "$side$n: no reservation"
  done
  BID=$(natbed_peer_id "$OUT/b$n.id")
  fd=fd_a$n
  echo "dial $RELAY/p2p-circuit/p2p/$BID" >&"${!fd}"
  n=$((n + 2))
done

printf '%-5s %-18s %-22s %-10s %s\n' via dialler dialled "direct in" "direct address"
n=20
for p in "${PAIRS[@]}"; do
  read -r t ta tb <<<"$p"
  AID=$(natbed_peer_id "$OUT/a$n.id")
  BID=$(natbed_peer_id "$OUT/b$n.id")
  alog=$OUT/a$n/pylon-linux.log blog=$OUT/b$n/pylon-linux.log
  wait_for "$alog" "conn: CONNECTED    peer=${BID: -8} dir=outbound limited=true" 100 ||
    fail "$ta/$tb: no relayed connection"
  # The side the relayed connection came in to starts the upgrade; both trace it as a
  # paired device's, in the info log.
  wait_for "$blog" "holepunch: peer=${AID: -8} event=success" 150 ||
    fail "$ta/$tb: the hole punch did not succeed"
  for want in "holepunch: peer=${AID: -8} event=attempt n=1" \
    "holepunch: peer=${AID: -8} event=start addrs=\[/ip4/203.0.113.$n$(port_of "$t")\] rtt=" \
    "holepunch: peer=${AID: -8} event=direct-dial ok=true .*transport=$t" \
    "holepunch: peer=${AID: -8} event=success .*transport=$t"; do
    grep -q -- "$want" "$blog" || fail "$ta/$tb: b's log has no line like: $want"
  done
  wait_for "$alog" "holepunch: peer=${BID: -8} event=direct-dial ok=true .*transport=$t" 50 ||
    fail "$ta/$tb: a did not trace its direct dial"
  # The device note on both sides, then the relayed link closed as superseded 3 s on.
  for side in a b; do
    other=$BID
    [[ $side == b ]] && other=$AID
    log=$OUT/$side$n/pylon-linux.log
    wait_for "$log" "device: …${other: -8} state connected(relayed-limited) → connected(direct) reason=upgraded-from-limited" 30 ||
      fail "$ta/$tb: $side: no upgraded-from-limited note"
  done
  wait_for "$alog" "conn: DISCONNECTED peer=${BID: -8} dir=outbound limited=true .*reason=closed-by-pylon(superseded-by-usable-link)" 60 ||
    wait_for "$blog" "conn: DISCONNECTED peer=${AID: -8} dir=inbound limited=true .*reason=closed-by-pylon(superseded-by-usable-link)" 10 ||
    fail "$ta/$tb: the relayed link was not closed as superseded"
  via=$(cut -d/ -f2 <<<"$(port_of "$t")")
  grep -q "upgrade: peer=${BID: -8} closed 1 limited link(s) — usable link is up via /ip4/203.0.113.$((n + 1))/$via/" "$alog" ||
    grep -q "upgrade: peer=${AID: -8} closed 1 limited link(s) — usable link is up via /ip4/203.0.113.$n/$via/" "$blog" ||
    fail "$ta/$tb: no line for the closed limited link"
  # What is left is the direct link: a's device state stays direct once the relayed link
  # is gone.
  sleep 0.3
  last=$(grep "device: …${BID: -8} state" "$alog" | tail -1)
  [[ $last == *"→ connected(direct)"* ]] || fail "$ta/$tb: a's last device state: $last"
  relayed=$(grep -m1 "conn: CONNECTED    peer=${BID: -8} dir=outbound limited=true" "$alog")
  direct=$(grep -m1 "conn: CONNECTED    peer=${BID: -8} dir=[a-z]* limited=false" "$alog")
  ms=$(($(line_ms "$direct") - $(line_ms "$relayed")))
  printf '%-5s %-18s %-22s %-10s %s\n' "$t" "$ta" "$tb" "${ms} ms" "$(sed 's/.* addr=//' <<<"$direct")"
  n=$((n + 2))
done
echo "holepunch node: done"
