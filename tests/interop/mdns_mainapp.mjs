// The main app on a local network, played by a stock js-libp2p peer with mDNS: it waits
// until it sees a device of the service, pairs with it by code (when given one), then stays
// and reports that device's links. One JSON line per event, each with the milliseconds since
// start: {"self"}, {"found"}, {"paired"}, {"connected"}, {"disconnected"}.
//
//   node mdns_mainapp.mjs --seed HEX [--code CODE] [--seconds S]
//
// It multicasts on every interface it sees: run it only inside a network namespace.
import './netns_guard.mjs'
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { mdns } from '@libp2p/mdns'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { seedFromHex } from './node.mjs'
import { pairAsMainApp } from './mainapp.mjs'

const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
const code = opt('--code')
const seconds = Number(opt('--seconds', '60'))
const t0 = Date.now()
const print = (obj) => process.stdout.write(JSON.stringify({ ...obj, ms: Date.now() - t0, at: Date.now() }) + '\n')

const node = await createLibp2p({
  privateKey: await generateKeyPairFromSeed('Ed25519', seedFromHex(opt('--seed', '07'))),
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  peerDiscovery: [mdns({ serviceTag: 'orvella-pylon', interval: 5000 })]
})
print({ self: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

let device = null
let pairing = false
node.addEventListener('peer:discovery', async (evt) => {
  const id = evt.detail.id.toString()
  if (device !== null && device !== id) return
  if (device === null) {
    device = id
    print({ found: id, addrs: evt.detail.multiaddrs.map(String) })
  }
  if (code === undefined || pairing) return
  pairing = true
  try {
    const addr = evt.detail.multiaddrs.find((a) => a.toString().includes('/tcp/'))
    const { result } = await pairAsMainApp(node, addr.encapsulate(`/p2p/${id}`), code)
    print({ paired: id, result })
  } catch (err) {
    pairing = false
    print({ pairError: String(err) })
  }
})
node.addEventListener('connection:open', (evt) => {
  if (evt.detail.remotePeer.toString() === device) print({ connected: device })
})
node.addEventListener('connection:close', (evt) => {
  if (evt.detail.remotePeer.toString() === device) print({ disconnected: device })
})
setTimeout(async () => { await node.stop(); process.exit(0) }, seconds * 1000)
