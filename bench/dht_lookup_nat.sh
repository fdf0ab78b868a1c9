#!/usr/bin/env bash
# The DHT code lookup across NATs: the NAT bed's public segment holds 20 js-libp2p DHT servers
# and an own relay; device A, behind a port-restricted router, shows its code and advertises
# it (its record names only its relay circuit); device B, behind a symmetric router, finds it
# from a different bootstrap server each round:
#   - ours: our DHT client's lookup to the first provider (`pylon-peer dht providers`);
#   - js:   a fresh js-libp2p DHT client's lookup (tests/interop/kad_find.mjs), the reference;
#   - connect: `pylon-peer connect CODE` through the DHT alone (no broker, no mDNS), the whole
#     command: start, lookup, dial through the relay, pairing. The goal is under 10 s.
# bench/dht_lookup.mjs measures the same on loopback. $1 is the build directory;
# DHT_ROUNDS rounds (5 by default).
set -uo pipefail
BUILD=$(realpath "${1:-build/dev}")
HERE=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$BUILD/pylon-peer" ] || ! command -v node >/dev/null || [ ! -d "$HERE/../tests/interop/node_modules" ]; then
  echo "dht_lookup_nat skipped (needs $BUILD/pylon-peer, node and tests/interop/node_modules)"
  exit 0
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/dhtnat.XXXXXX")
IBED_NAME="dht lookup nat"
IBED_DHT_SIZE=20
source "$HERE/../tests/netns/internet_bed.sh"
natbed_available || { echo "dht_lookup_nat skipped (needs root, network namespaces and nft)"; exit 0; }
trap 'natbed_cleanup; rm -rf "$WORK"' EXIT
ROUNDS=${DHT_ROUNDS:-5}
CODE=BNCH-7K3M-Q9XN
# The code's rendezvous key: "ovpylon1-" and the first 16 bytes of SHA-256("orvella-pylon/v1/"
# + the normalised code) in base32 without padding.
KEY=$(python3 -c 'import base64,hashlib,sys; print("ovpylon1-" + base64.b32encode(hashlib.sha256(("orvella-pylon/v1/" + sys.argv[1].replace("-", "")).encode()).digest()[:16]).decode().rstrip("="))' "$CODE")

ibed_up
ibed_device a home port-restricted 20
ibed_device b office symmetric 30
ibed_peer a a serve --state "$WORK/a" --code "$CODE" --open-pairing --no-mdns --no-broker \
  --listen /ip4/192.168.20.2/tcp/0 --product orvella --dht-bootstrap "${DHT_BOOT[0]}"
waitfor "$WORK/a.out" '"peerId"' || ibed_fail "A did not start"
AID=$(sed -n '1s/.*"peerId":"\([^"]*\)".*/\1/p' "$WORK/a.out")
# The record provided after the reservation is the one that names the circuit.
waitfor "$WORK/a/pylon-linux.log" "relay: reservation relays=" 40 || ibed_fail "A did not reserve"
for _ in $(seq 300); do
  sed -n '/relay: reservation relays=/,$p' "$WORK/a/pylon-linux.log" | grep -q "advert: code record provided" && break
  sleep 0.1
done

ours=() js=() connect=()
for round in $(seq 0 $((ROUNDS - 1))); do
  boot=${DHT_BOOT[$((1 + (round * 3) % 19))]}
  r=$(natbed_exec b "$BUILD/pylon-peer" dht providers "$KEY" --bootstrap "$boot" --timeout 20)
  grep -qF "\"id\":\"$AID\"" <<<"$r" || ibed_fail "our lookup failed: $r"
  ours+=("$(sed -n 's/.*"tookMs":\([0-9]*\).*/\1/p' <<<"$r")")
  r=$(natbed_exec b node "$HERE/../tests/interop/kad_find.mjs" "$boot" "$KEY" 192.168.30.2)
  grep -qF "\"id\":\"$AID\"" <<<"$r" || ibed_fail "the js lookup failed: $r"
  js+=("$(sed -n 's/.*"ms":\([0-9.]*\).*/\1/p' <<<"$r")")
  # A fresh device each round; A holds each pairing and keeps its window open meanwhile.
  t0=$(date +%s%N)
  natbed_exec b "$BUILD/pylon-peer" connect "$CODE" --state "$WORK/b$round" --no-mdns --no-broker \
    --listen /ip4/192.168.30.2/tcp/0 --dht-bootstrap "$boot" --timeout 20 \
    >"$WORK/c$round.out" 2>"$WORK/c$round.err" || ibed_fail "connect by code failed"
  connect+=($(( ($(date +%s%N) - t0) / 1000000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
o=$(median "${ours[@]}")
j=$(median "${js[@]}")
c=$(median "${connect[@]}")
echo "dht bed across NATs: 20 js-libp2p servers on the public segment, $ROUNDS rounds (medians)"
echo "  code lookup, ours (pylon-peer dht):   $o ms"
echo "  code lookup, js-libp2p client:        $(printf '%.1f' "$j") ms"
echo "  ratio ours/js:                        $(awk "BEGIN{printf \"%.2f\", $o / $j}")"
echo "  connect by code through the DHT only: $c ms (goal < 10000 ms)$( ((c < 10000)) || echo '  OVER THE GOAL')"
