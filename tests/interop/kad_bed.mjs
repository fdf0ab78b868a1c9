// A bed of js-libp2p Kademlia DHT servers on 127.0.0.1 for the DHT interop tests and the
// lookup benchmark. Every node runs @libp2p/kad-dht in server mode with a mapper that keeps
// loopback addresses (the stock mappers drop them), and all of them join through the first.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

export { multiaddr } from '@multiformats/multiaddr'

export const KAD = '/ipfs/kad/1.0.0'

// One DHT node; `clientMode` makes it a client only, like the node under test. `host` is the
// IPv4 address it listens on (a public-segment address inside a test bed).
export async function startDhtNode ({ clientMode = false, host = '127.0.0.1' } = {}) {
  return createLibp2p({
    addresses: { listen: [`/ip4/${host}/tcp/0`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    // Every node of the bed dials from 127.0.0.1: the per-address rate limit on inbound
    // connections would refuse most of them.
    connectionManager: { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: KAD,
        clientMode,
        peerInfoMapper: passthroughMapper,
        allowQueryWithZeroPeers: true
      })
    }
  })
}

// The DHT key of a text as the node under test makes it: a raw CIDv1 of its SHA-256.
export async function cidOfText (text) {
  return CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(text)))
}

async function waitFor (pred, ms, what) {
  const until = Date.now() + ms
  while (!(await pred())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// Starts `n` servers on `host`; each dials the first and the one before it, and the call
// returns once every routing table holds at least `min(n - 1, 2)` peers.
export async function startBed (n, { host } = {}) {
  const nodes = []
  for (let i = 0; i < n; i++) {
    const node = await startDhtNode({ host })
    nodes.push(node)
    if (i > 0) await node.dial(nodes[0].getMultiaddrs()[0])
    if (i > 1) await node.dial(nodes[i - 1].getMultiaddrs()[0])
  }
  const want = Math.min(n - 1, 2)
  await waitFor(async () => nodes.every((node) => node.services.dht.routingTable.size >= want),
    20000, 'the bed\'s routing tables')
  return {
    nodes,
    // Multiaddrs ending in /p2p/ID, for --bootstrap flags.
    bootstrap: (i = 0) => nodes[i].getMultiaddrs()[0].toString(),
    stop: () => Promise.all(nodes.map((node) => node.stop()))
  }
}

// The first provider of `cid` that `node` finds, with the time it took.
export async function firstProvider (node, cid, { timeoutMs = 30000 } = {}) {
  const started = performance.now()
  const signal = AbortSignal.timeout(timeoutMs)
  for await (const p of node.contentRouting.findProviders(cid, { signal })) {
    return { id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()), ms: performance.now() - started }
  }
  return null
}
