// A js-libp2p peer for the hole-punching bed, the counterpart of `pylon-peer punch`: TCP (or
// QUIC, @chainsafe/libp2p-quic, when --listen is a quic-v1 address) on --listen, a
// reservation on --relay, DCUtR, and with --dial a connection through the relay
// to that circuit address. Prints one JSON line per step, each with "tMs" (milliseconds since
// start): {"peerId"}, {"event":"reserved"}, {"event":"relayed"}, then {"event":"direct"} when
// a direct (unlimited, not relayed) connection to a peer other than the relay is up, or
// {"event":"timeout"}.
//
//   node punch_peer.mjs --listen MA --relay MA [--announce MA] [--dial MA] [--timeout S]
//
// --announce gives the public address to tell peers: js-libp2p does not advertise the
// address identify observed until it has been confirmed, which nothing in the bed does.
// Only for network namespaces made for the bed (tests/netns/nat_bed.sh).
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

const started = Date.now()
const print = (obj) => process.stdout.write(JSON.stringify({ ...obj, tMs: Date.now() - started }) + '\n')

const args = process.argv.slice(2)
const flag = (name) => {
  const i = args.indexOf(`--${name}`)
  return i >= 0 ? args[i + 1] : undefined
}
const relay = flag('relay')
const dial = flag('dial')
const announce = flag('announce')
const timeoutMs = Number(flag('timeout') ?? 20) * 1000
const listen = flag('listen') ?? '/ip4/0.0.0.0/tcp/0'
// TCP stays for the relay, which listens on TCP only.
const transports = [tcp(), circuitRelayTransport()]
if (listen.includes('/quic-v1')) transports.push(quic())

const node = await createLibp2p({
  addresses: {
    listen: [listen, '/p2p-circuit'],
    ...(announce ? { appendAnnounce: [announce] } : {})
  },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: () => false },
  services: { identify: identify(), ping: ping(), dcutr: dcutr() }
})
print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const relayId = multiaddr(relay).getPeerId()
await node.dial(multiaddr(relay))
const until = Date.now() + timeoutMs
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
while (Date.now() < until && !node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit'))) {
  await sleep(100)
}
print({ event: 'reserved', addrs: node.getMultiaddrs().map(String) })

if (dial) {
  try {
    await node.dial(multiaddr(dial), { signal: AbortSignal.timeout(10000) })
    print({ event: 'relayed', ok: true })
  } catch (err) {
    print({ event: 'relayed', ok: false, err: String(err) })
  }
}

let direct
while (Date.now() < until && !direct) {
  direct = node.getConnections().find((c) => c.remotePeer.toString() !== relayId &&
    c.limits == null && !c.remoteAddr.toString().includes('/p2p-circuit'))
  if (!direct) await sleep(50)
}
if (direct) {
  print({ event: 'direct', peer: direct.remotePeer.toString(), addr: direct.remoteAddr.toString() })
  await sleep(1000) // let the other end see it too
} else {
  print({ event: 'timeout' })
}
await node.stop()
process.exit(direct ? 0 : 1)
