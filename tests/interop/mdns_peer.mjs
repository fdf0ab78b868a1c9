// A stock js-libp2p peer with @libp2p/mdns discovery, for the network namespace tests and
// the idle-traffic benchmark. Prints {"self": ID, "addrs": [...]} once listening, then one
// line {"peer": ID, "addrs": [...]} per discovery event, and stops after the given time.
//
//   node mdns_peer.mjs [--seed HEX] [--tag NAME] [--interval-ms MS] [--seconds S]
//
// Without --interval-ms the module's own default query interval is used. It multicasts on
// every interface it sees: run it only inside a network namespace.
import './netns_guard.mjs'
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { seedFromHex } from './node.mjs'

const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
const seedHex = opt('--seed')
const interval = opt('--interval-ms')
const seconds = Number(opt('--seconds', '30'))

const node = await createLibp2p({
  privateKey: seedHex ? await generateKeyPairFromSeed('Ed25519', seedFromHex(seedHex)) : undefined,
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({
    serviceTag: opt('--tag', 'orvella-pylon'),
    ...(interval ? { interval: Number(interval) } : {})
  })]
})
const print = (obj) => process.stdout.write(JSON.stringify({ ...obj, at: Date.now() }) + '\n')
print({ self: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
node.addEventListener('peer:discovery', (evt) => {
  print({ peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
})
const stop = async () => {
  await node.stop()
  process.exit(0)
}
setTimeout(stop, seconds * 1000)
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
