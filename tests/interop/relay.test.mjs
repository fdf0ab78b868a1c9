// Circuit relay v2 both ways: our peers reserve on a js relay and are reached through it, and a
// js peer reserves on our `pylon-peer relay` hop and is reached through that. All on loopback.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { ECHO, startNode } from './node.mjs'
import { PYLON_PEER, echoOver, randomPayload, runPylon, sameBytes, stopProcess } from './harness.mjs'

const procs = []
const nodes = []
after(async () => {
  for (const n of nodes) await n.stop().catch(() => {})
  for (const p of procs) await stopProcess(p)
})

// Spawns pylon-peer; `next(pred)` resolves with the first JSON line (seen or to come) matching.
function spawnPylon (args) {
  const proc = spawn(PYLON_PEER, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  procs.push(proc)
  const seen = []
  const waiters = []
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const msg = JSON.parse(line)
    seen.push(msg)
    for (const w of [...waiters]) {
      if (w.pred(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg) }
    }
  })
  const next = (pred, ms = 20000) => new Promise((resolve, reject) => {
    const hit = seen.find(pred)
    if (hit) return resolve(hit)
    const timer = setTimeout(() => reject(new Error('pylon-peer: no matching line')), ms)
    waiters.push({ pred, resolve: (m) => { clearTimeout(timer); resolve(m) } })
  })
  return { proc, next }
}

async function startJs (extra) {
  const node = await startNode(extra)
  nodes.push(node)
  return node
}

function waitFor (fn, ms = 20000) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now()
    const tick = async () => {
      const v = await fn()
      if (v) return resolve(v)
      if (Date.now() - t0 > ms) return reject(new Error('timed out'))
      setTimeout(tick, 100)
    }
    tick()
  })
}

const onLimited = { runOnLimitedConnection: true, maxInboundStreams: 64, maxOutboundStreams: 64 }

test('our peer reserves on a js relay; our peer and a js peer reach it through the circuit', async () => {
  const relay = await startJs({
    services: {
      relay: circuitRelayServer({
        reservations: { defaultDurationLimit: 4000, defaultDataLimit: 65536n }
      })
    }
  })
  const relayAddr = relay.getMultiaddrs()[0].toString()

  const target = spawnPylon(['listen', '--listen', '/ip4/127.0.0.1/tcp/0', '--relay', relayAddr])
  const info = await target.next((m) => m.peerId)
  const reserved = await target.next((m) => m.event === 'reserved' && m.addrs.length > 0)
  const circuit = reserved.addrs.find((a) => a.startsWith(relayAddr + '/p2p-circuit/'))
  assert.ok(circuit, `reservation addresses ${reserved.addrs}`)

  // Our dialer through the js relay: ping and echo (echo within the data limit).
  const ping = await runPylon(['ping', circuit, '--count', '2'])
  assert.equal(ping.code, 0, ping.stderr)
  assert.equal(ping.lines.length, 2)
  assert.match(ping.lines[0].agent, /^pylon-peer/)  // identify ran over the circuit
  const echo = await runPylon(['echo', circuit, '--bytes', '4096'])
  assert.equal(echo.code, 0, echo.stderr)
  const inbound = await target.next((m) => m.event === 'connected' && m.direction === 'inbound' &&
    m.remote.includes('/p2p-circuit'))
  assert.equal(inbound.limited, true)

  // A js dialer through the js relay: limited connection, identify, ping, echo.
  const dialer = await startJs({ transports: [circuitRelayTransport()] })
  const conn = await dialer.dial(multiaddr(circuit))
  assert.equal(conn.remotePeer.toString(), info.peerId)
  assert.ok(conn.limits != null, 'a relayed connection carries limits')
  assert.ok(await dialer.services.ping.ping(multiaddr(circuit), { signal: AbortSignal.timeout(10000) }) >= 0)
  await waitFor(() => dialer.peerStore.get(conn.remotePeer).then((p) => p.protocols.includes(ECHO),
    () => false))
  const small = randomPayload(8192)
  const stream = await dialer.dialProtocol(multiaddr(circuit), ECHO, onLimited)
  assert.ok(sameBytes(await echoOver(stream, small), small))

  // Going over the data limit ends the circuit (the relay resets it).
  const big = randomPayload(256 * 1024)
  const over = await dialer.dialProtocol(multiaddr(circuit), ECHO, onLimited)
  const got = await echoOver(over, big).catch(() => null)
  assert.ok(got == null || got.length < big.length, 'the relay cut the circuit')
  await target.next((m) => m.event === 'disconnected' && m.peer === dialer.peerId.toString())
})

test('a js peer reserves on our hop; our peer and a js peer reach it until the hop cuts the circuit', async () => {
  const hop = spawnPylon(['relay', '--listen', '/ip4/127.0.0.1/tcp/0', '--duration', '3',
    '--data', '65536'])
  const hopInfo = await hop.next((m) => m.peerId)
  assert.deepEqual(hopInfo.limit, { duration: 3, data: 65536 })
  const hopAddr = hopInfo.addrs[0]

  const js = await startJs({
    listen: ['/ip4/127.0.0.1/tcp/0', '/p2p-circuit'],
    transports: [circuitRelayTransport()]
  })
  await js.handle('/echo-limited/1.0.0', ({ stream }) => {
    stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
  }, onLimited)
  // The js transport reserves with relays it is connected to that speak the hop protocol.
  await js.dial(multiaddr(hopAddr))
  const circuit = await waitFor(() => js.getMultiaddrs().map(String)
    .find((a) => a.startsWith(hopAddr + '/p2p-circuit/')))

  const ping = await runPylon(['ping', circuit, '--count', '1'])
  assert.equal(ping.code, 0, ping.stderr)

  // A js dialer through our hop: limited, ping and echo work, and the hop cuts it at 3 s.
  const dialer = await startJs({ transports: [circuitRelayTransport()] })
  const t0 = Date.now()
  const conn = await dialer.dial(multiaddr(circuit))
  assert.ok(conn.limits != null, 'limited')
  // js reports what is left of the limits (identify has already used some bytes).
  assert.ok(Number(conn.limits.seconds) <= 3 && Number(conn.limits.seconds) > 0)
  assert.ok(Number(conn.limits.bytes) <= 65536 && Number(conn.limits.bytes) > 60000)
  assert.ok(await dialer.services.ping.ping(multiaddr(circuit)) >= 0)
  const small = randomPayload(4096)
  const stream = await dialer.dialProtocol(multiaddr(circuit), '/echo-limited/1.0.0', onLimited)
  assert.ok(sameBytes(await echoOver(stream, small), small))
  // js notices a cut circuit when it next writes (an idle one only at its 10 s ping): trickle.
  const trickle = await dialer.dialProtocol(multiaddr(circuit), '/echo-limited/1.0.0', onLimited)
  trickle.sink((async function * () {
    for (let i = 0; i < 40; i++) {
      yield new Uint8Array(16)
      await new Promise((resolve) => setTimeout(resolve, 200))
    }
  })()).catch(() => {})
  ;(async () => { for await (const _ of trickle.source) { void _ } })().catch(() => {})
  await waitFor(() => conn.status !== 'open', 10000)
  const lived = Date.now() - t0
  assert.ok(lived >= 2500 && lived < 6000, `circuit lived ${lived} ms`)

  // A new circuit that carries more than the data limit is cut as well.
  const again = await dialer.dial(multiaddr(circuit))
  const big = randomPayload(256 * 1024)
  const over = await dialer.dialProtocol(multiaddr(circuit), '/echo-limited/1.0.0', onLimited)
  const got = await echoOver(over, big).catch(() => null)
  assert.ok(got == null || got.length < big.length, 'the hop cut the circuit')
  await waitFor(() => again.status !== 'open', 10000)
})
