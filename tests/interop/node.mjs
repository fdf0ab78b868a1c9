// A js-libp2p node configured like a stock peer: TCP and QUIC, Noise, yamux, identify, ping,
// and an echo protocol (callers may add transports and services). Used by the interop tests
// in-process and by `peer.mjs` as a child process.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'

export const ECHO = '/echo/1.0.0'

export function seedFromHex (hex) {
  const bytes = new Uint8Array(32)
  const clean = hex.padStart(64, '0')
  for (let i = 0; i < 32; i++) bytes[i] = parseInt(clean.slice(i * 2, i * 2 + 2), 16)
  return bytes
}

export async function startNode ({ seedHex, listen = ['/ip4/127.0.0.1/tcp/0'], transports = [],
  services = {} } = {}) {
  const privateKey = seedHex
    ? await generateKeyPairFromSeed('Ed25519', seedFromHex(seedHex))
    : undefined
  const node = await createLibp2p({
    privateKey,
    addresses: { listen },
    transports: [tcp(), quic(), ...transports],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), ping: ping(), ...services }
  })
  await node.handle(ECHO, ({ stream }) => {
    stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
  }, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })
  return node
}
