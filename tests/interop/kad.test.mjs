// Our Kademlia DHT client against a bed of js-libp2p DHT servers on 127.0.0.1: provider
// records both ways, a peer lookup, and two Pylons pairing by code with the bed as the only
// way to find each other (no mDNS, no sightings).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { runPylon, stopProcess } from './harness.mjs'
import { startServe } from './mainapp.mjs'
import { startBed, cidOfText, firstProvider, KAD } from './kad_bed.mjs'

const LOOP = '/ip4/127.0.0.1/tcp/0'
let bed

before(async () => {
  bed = await startBed(5)
})

after(async () => {
  await bed?.stop()
})

test('a js node finds the record our client provided, with our address', async () => {
  const text = `pylon-kad-test-${process.pid}-ours`
  const r = await runPylon(['dht', 'provide', text, '--bootstrap', bed.bootstrap(0), '--timeout', '20'])
  assert.equal(r.code, 0, r.stderr)
  const ours = r.lines[0]
  assert.equal(ours.ok, true)
  const found = await firstProvider(bed.nodes[4], await cidOfText(text), { timeoutMs: 15000 })
  assert.ok(found, 'no provider found')
  assert.equal(found.id, ours.self)
  assert.ok(found.addrs.some((a) => ours.addrs.includes(a)), `addrs ${found.addrs} vs ${ours.addrs}`)
})

test('our client finds the record a js node provided', async () => {
  const text = `pylon-kad-test-${process.pid}-theirs`
  const provider = bed.nodes[3]
  await provider.contentRouting.provide(await cidOfText(text))
  const r = await runPylon(['dht', 'providers', text, '--bootstrap', bed.bootstrap(1), '--timeout', '20'])
  assert.equal(r.code, 0, r.stderr)
  const answer = r.lines[0]
  assert.equal(answer.ok, true, answer.error)
  const p = answer.providers.find((x) => x.id === provider.peerId.toString())
  assert.ok(p, JSON.stringify(answer.providers))
  assert.ok(p.addrs.length > 0)
})

test('our FIND_NODE finds a js peer\'s address', async () => {
  const target = bed.nodes[4]
  const r = await runPylon(['dht', 'find-peer', target.peerId.toString(), '--bootstrap', bed.bootstrap(0),
    '--timeout', '20'])
  assert.equal(r.code, 0, r.stderr)
  const answer = r.lines[0]
  assert.equal(answer.ok, true, answer.error)
  const want = target.getMultiaddrs().map((a) => a.decapsulate('/p2p').toString())
  assert.ok(answer.addrs.some((a) => want.includes(a)), `${answer.addrs} vs ${want}`)
})

test('an unknown record has no providers and the lookup ends by itself', async () => {
  const r = await runPylon(['dht', 'providers', `nobody-${process.pid}`, '--bootstrap', bed.bootstrap(2),
    '--timeout', '20'])
  assert.equal(r.code, 0, r.stderr)
  assert.deepEqual(r.lines[0].providers, [])
})

test('two Pylons pair by code through the DHT alone', async () => {
  const code = '7K3M-Q9XW-TR2B'
  const stateDir = mkdtempSync(path.join(tmpdir(), 'pylon-kad-'))
  process.env.PYLON_DEBUG = '1'
  const serve = startServe(['serve', '--state', stateDir, '--code', code, '--open-pairing', '--no-mdns',
    '--no-broker', '--product', 'orvella', '--listen', LOOP, '--dht-bootstrap', bed.bootstrap(0)])
  try {
    await serve.ready
    // The advertisement is in the DHT once its log line is written.
    const log = path.join(stateDir, 'pylon-linux.log')
    const until = Date.now() + 20000
    while (!(existsSync(log) && readFileSync(log, 'utf8').includes('advert: code record provided'))) {
      assert.ok(Date.now() < until, 'the code record was not provided')
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    const r = await runPylon(['connect', code, '--no-mdns', '--no-broker', '--listen', LOOP,
      '--dht-bootstrap', bed.bootstrap(3), '--timeout', '20'])
    assert.equal(r.code, 0, r.stderr)
    assert.equal(r.lines[0].ok, true, r.lines[0].error)
    assert.equal(r.lines[0].peer, serve.info.peerId)
    assert.match(r.stderr, /DHT found .* advertising the code/)
    // A client: identify does not list the DHT protocol, so no server takes us into its table.
    const conn = bed.nodes[0].getConnections().find((c) => c.remotePeer.toString() === serve.info.peerId)
    assert.ok(conn, 'the advertising node is not connected to its bootstrap peer')
    // (Asked afresh: js's peer store also lists every protocol the peer opened a stream for.)
    const told = await bed.nodes[0].services.identify.identify(conn)
    assert.ok(told.protocols.length > 0)
    assert.ok(!told.protocols.includes(KAD), told.protocols.join(' '))
    for (const node of bed.nodes) {
      assert.ok(!(await node.services.dht.routingTable.find(conn.remotePeer)), 'in a server\'s routing table')
    }
  } finally {
    await stopProcess(serve.proc)
  }
})
