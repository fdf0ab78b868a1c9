// Our libp2p stack against js-libp2p over QUIC v1 on loopback, in both directions: the TLS
// handshake with its libp2p certificate, identify, ping, streams of every size, many at once,
// resets and a connection closed in the middle of a transfer.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { multiaddr } from '@multiformats/multiaddr'
import { startNode, ECHO } from './node.mjs'
import {
  startPylonListener, stopProcess, runPylon, randomPayload, echoOver, sameBytes
} from './harness.mjs'

const QUIC4 = '/ip4/127.0.0.1/udp/0/quic-v1'

let js
let pylon
let pylonAddr

before(async () => {
  js = await startNode({ seedHex: '01', listen: [QUIC4] })
  pylon = await startPylonListener(['--seed', '02'], { listen: [QUIC4] })
  pylonAddr = multiaddr(pylon.info.addrs.find((a) => a.includes('/quic-v1')))
})

after(async () => {
  await js?.stop()
  if (pylon) await stopProcess(pylon.proc)
})

function jsQuicAddr () {
  return js.getMultiaddrs().map((a) => a.toString()).find((a) => a.includes('/quic-v1'))
}

test('js dials us over QUIC: connection, identify and ping', async () => {
  const conn = await js.dial(pylonAddr)
  assert.equal(conn.remotePeer.toString(), pylon.info.peerId)
  assert.match(conn.remoteAddr.toString(), /\/udp\/\d+\/quic-v1/)
  let peer
  for (let i = 0; i < 50; i++) {
    peer = await js.peerStore.get(conn.remotePeer).catch(() => null)
    if (peer?.protocols?.includes(ECHO)) break
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  assert.ok(peer.protocols.includes(ECHO), `protocols seen by js: ${peer?.protocols}`)
  assert.ok(peer.protocols.includes('/ipfs/id/1.0.0'))
  const rtt = await js.services.ping.ping(conn.remotePeer)
  assert.ok(rtt >= 0)
})

test('js dials us over QUIC: echo of 0 bytes, 1 byte and 64 MiB', async () => {
  for (const n of [0, 1, 64 * 1024 * 1024]) {
    const payload = randomPayload(n)
    const stream = await js.dialProtocol(pylonAddr, ECHO)
    const back = await echoOver(stream, payload)
    assert.ok(sameBytes(back, payload), `echo of ${n} bytes differs (got ${back.length})`)
  }
})

test('js dials us over QUIC: 200 concurrent streams', async () => {
  const runs = []
  for (let i = 0; i < 200; i++) {
    runs.push((async () => {
      const payload = randomPayload(4096 + i)
      const stream = await js.dialProtocol(pylonAddr, ECHO)
      const back = await echoOver(stream, payload)
      assert.ok(sameBytes(back, payload), `stream ${i} differs`)
    })())
  }
  await Promise.all(runs)
})

test('js dials us over QUIC: reset and remote close leave us serving', async () => {
  const stream = await js.dialProtocol(pylonAddr, ECHO)
  stream.abort(new Error('test reset'))
  const payload = randomPayload(100000)
  const again = await js.dialProtocol(pylonAddr, ECHO)
  assert.ok(sameBytes(await echoOver(again, payload), payload))
  const mid = await js.dialProtocol(pylonAddr, ECHO)
  const pending = echoOver(mid, randomPayload(16 * 1024 * 1024)).catch(() => null)
  await new Promise((resolve) => setTimeout(resolve, 50))
  await js.hangUp(pylonAddr)
  await pending
  const fresh = await js.dialProtocol(pylonAddr, ECHO)
  assert.ok(sameBytes(await echoOver(fresh, payload), payload))
})

test('we dial js over QUIC: ping and identify', async () => {
  const r = await runPylon(['ping', jsQuicAddr(), '--count', '2'])
  assert.equal(r.code, 0, r.stderr)
  assert.equal(r.lines.length, 2)
  assert.equal(r.lines[0].peer, js.peerId.toString())
  assert.match(r.lines[1].agent, /js-libp2p/, 'our identify of js')
})

test('we dial js over QUIC: echo of 0 bytes, 1 byte and 64 MiB', async () => {
  for (const n of [0, 1, 64 * 1024 * 1024]) {
    const r = await runPylon(['echo', jsQuicAddr(), '--bytes', String(n)])
    assert.equal(r.code, 0, r.stderr)
    assert.equal(r.lines[0].bytes, n)
    assert.equal(r.lines[0].ok, true)
  }
})

test('we dial js over QUIC: 200 concurrent streams', async () => {
  const r = await runPylon(['echo', jsQuicAddr(), '--bytes', '5000', '--streams', '200'])
  assert.equal(r.code, 0, r.stderr)
  assert.equal(r.lines[0].ok, true)
})

test('we dial js over QUIC: js resets and closes mid-transfer, we report it', async () => {
  // A handler that resets at once, and one that hangs up the whole connection mid-stream.
  await js.handle('/reset/1.0.0', ({ stream }) => { stream.abort(new Error('reset by js')) })
  await js.handle('/hangup/1.0.0', async ({ stream, connection }) => {
    for await (const _ of stream.source) { await connection.close(); break } // eslint-disable-line no-unused-vars
  })
  for (const proto of ['/reset/1.0.0', '/hangup/1.0.0']) {
    const r = await runPylon(['echo', jsQuicAddr(), '--bytes', String(8 * 1024 * 1024), '--protocol', proto])
    assert.notEqual(r.code, 0, `${proto}: the echo must fail`)
    assert.match(r.stderr, /reset|closed/i, `${proto}: ${r.stderr}`)
  }
  await js.unhandle('/reset/1.0.0')
  await js.unhandle('/hangup/1.0.0')
})
