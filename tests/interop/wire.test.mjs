// Our libp2p stack against js-libp2p over TCP on loopback, in both directions.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { multiaddr } from '@multiformats/multiaddr'
import { startNode, ECHO } from './node.mjs'
import {
  startPylonListener, stopProcess, runPylon, randomPayload, echoOver, sameBytes
} from './harness.mjs'

let js
let pylon
let pylonAddr

before(async () => {
  js = await startNode({ seedHex: '01' })
  pylon = await startPylonListener(['--seed', '02'])
  pylonAddr = multiaddr(pylon.info.addrs[0])
})

after(async () => {
  await js?.stop()
  if (pylon) await stopProcess(pylon.proc)
})

test('js dials us: connection, identify and ping', async () => {
  const conn = await js.dial(pylonAddr)
  assert.equal(conn.remotePeer.toString(), pylon.info.peerId)
  // Identify runs right after the connection opens; wait for our record to appear.
  let peer
  for (let i = 0; i < 50; i++) {
    peer = await js.peerStore.get(conn.remotePeer).catch(() => null)
    if (peer?.protocols?.includes(ECHO)) break
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  assert.ok(peer.protocols.includes(ECHO), `protocols seen by js: ${peer.protocols}`)
  assert.ok(peer.protocols.includes('/ipfs/ping/1.0.0'))
  assert.ok(peer.protocols.includes('/ipfs/id/1.0.0'))
  const addrs = peer.addresses.map((a) => a.multiaddr.toString())
  assert.ok(addrs.some((a) => pylonAddr.toString().startsWith(a)), `addresses seen by js: ${addrs}`)
  const rtt = await js.services.ping.ping(conn.remotePeer)
  assert.ok(rtt >= 0)
})

test('js dials us: echo of 0 bytes, 1 byte and 64 MiB', async () => {
  for (const n of [0, 1, 64 * 1024 * 1024]) {
    const payload = randomPayload(n)
    const stream = await js.dialProtocol(pylonAddr, ECHO)
    const back = await echoOver(stream, payload)
    assert.ok(sameBytes(back, payload), `echo of ${n} bytes differs (got ${back.length})`)
  }
})

test('js dials us: 200 concurrent streams', async () => {
  const runs = []
  for (let i = 0; i < 200; i++) {
    runs.push((async () => {
      const payload = randomPayload(4096 + i)
      let stage = 'open'
      try {
        const stream = await js.dialProtocol(pylonAddr, ECHO)
        stage = 'echo'
        const back = await echoOver(stream, payload)
        assert.ok(sameBytes(back, payload), `stream ${i} differs`)
      } catch (e) {
        throw new Error(`stream ${i} failed at ${stage}: ${e.stack}`)
      }
    })())
  }
  await Promise.all(runs)
})

test('js dials us: a slow reader still gets every byte', async () => {
  const payload = randomPayload(4 * 1024 * 1024)
  const stream = await js.dialProtocol(pylonAddr, ECHO)
  const back = await echoOver(stream, payload, { readDelayMs: 2 })
  assert.ok(sameBytes(back, payload))
})

test('js dials us: reset and remote close leave the connection usable', async () => {
  const stream = await js.dialProtocol(pylonAddr, ECHO)
  stream.abort(new Error('test reset'))
  // A stream reset by the dialer must not disturb the next stream.
  const payload = randomPayload(100000)
  const again = await js.dialProtocol(pylonAddr, ECHO)
  assert.ok(sameBytes(await echoOver(again, payload), payload))
  // Closing the whole connection in the middle of a transfer, then dialling anew.
  const mid = await js.dialProtocol(pylonAddr, ECHO)
  const pending = echoOver(mid, randomPayload(16 * 1024 * 1024)).catch(() => null)
  await new Promise((resolve) => setTimeout(resolve, 50))
  await js.hangUp(pylonAddr)
  await pending
  const fresh = await js.dialProtocol(pylonAddr, ECHO)
  assert.ok(sameBytes(await echoOver(fresh, payload), payload))
})

test('we dial js: ping and identify', async () => {
  const addr = js.getMultiaddrs()[0].toString()
  const r = await runPylon(['ping', addr, '--count', '2'])
  assert.equal(r.code, 0, r.stderr)
  assert.equal(r.lines.length, 2)
  assert.equal(r.lines[0].peer, js.peerId.toString())
  assert.match(r.lines[1].agent, /js-libp2p/, 'our identify of js')
})

test('we dial js: echo of 0 bytes, 1 byte and 64 MiB', async () => {
  const addr = js.getMultiaddrs()[0].toString()
  for (const n of [0, 1, 64 * 1024 * 1024]) {
    const r = await runPylon(['echo', addr, '--bytes', String(n)])
    assert.equal(r.code, 0, r.stderr)
    assert.equal(r.lines[0].bytes, n)
    assert.equal(r.lines[0].ok, true)
  }
})
