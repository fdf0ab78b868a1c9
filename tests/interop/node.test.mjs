// A js-libp2p peer in the role of the main app against `pylon-peer serve`: pairing by code
// (the proofs computed in mainapp.mjs, independently of our code), then a heartbeat exchange
// and an update notice, all on stock js-libp2p streams.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { byteStream } from 'it-byte-stream'
import { startNode } from './node.mjs'
import { stopProcess, runPylon } from './harness.mjs'
import { HEARTBEAT, UPDATE, startServe, writeFrame, readFrame, pairAsMainApp } from './mainapp.mjs'

const CODE = 'ABCD-EFGH-JKMN'

let stateDir
let serve
let serveAddr
let js

before(async () => {
  stateDir = mkdtempSync(path.join(tmpdir(), 'pylon-interop-'))
  serve = startServe(['serve', '--state', stateDir, '--code', CODE, '--open-pairing',
    '--local-only', '--no-mdns', '--listen', '/ip4/127.0.0.1/tcp/0'])
  await serve.ready
  serveAddr = multiaddr(serve.info.addrs[0])
  js = await startNode({ seedHex: '03' })
})

after(async () => {
  await js?.stop()
  if (serve) await stopProcess(serve.proc)
  if (stateDir) rmSync(stateDir, { recursive: true, force: true })
})

test('serve prints its identity, addresses and code', () => {
  assert.equal(serve.info.code, CODE)
  assert.ok(serve.info.addrs.every((a) => a.endsWith(`/p2p/${serve.info.peerId}`)))
})

test('an unpaired device gets no heartbeat answer', async () => {
  const stranger = await startNode({ seedHex: '04' })
  try {
    const stream = await stranger.dialProtocol(serveAddr, HEARTBEAT)
    const bs = byteStream(stream)
    await writeFrame(bs, { paused: false, version: '2.0.0', product: 'orvella' })
    await assert.rejects(readFrame(bs))
  } finally {
    await stranger.stop()
  }
})

test('js as the main app pairs by code, beats and pushes an update notice', async () => {
  const me = js.peerId

  // Pairing: hello, response with proof, finish with proof, result.
  const { response: resp, result } = await pairAsMainApp(js, serveAddr, CODE,
    { caps: ['clip_receipt', 'collab_sync'] })
  assert.deepEqual(Object.keys(resp), ['Proof', 'Nonce', 'Name', 'Version', 'Product', 'AppID', 'Caps'])
  assert.equal(resp.Product, 'pylon')
  assert.equal(resp.Caps, null)
  assert.equal(Buffer.from(resp.Nonce, 'base64').length, 24)
  assert.equal(result.OK, true)
  assert.equal(result.Product, 'pylon')
  assert.equal(result.Version, '4.20.57')
  assert.deepEqual(result.Caps, ['clip_receipt'])

  const paired = await serve.next((e) => e.event === 'paired')
  assert.equal(paired.peer, me.toString())
  assert.equal(paired.name, 'js-main')
  assert.equal(paired.product, 'orvella')

  // Heartbeat with capabilities, both ways in one exchange.
  const hb = await js.dialProtocol(serveAddr, HEARTBEAT)
  const hbs = byteStream(hb)
  await writeFrame(hbs, { paused: true, version: '2.0.0', product: 'orvella', caps: ['clip_receipt', 'collab_sync'] })
  const answer = await readFrame(hbs)
  assert.deepEqual(answer, { paused: false, version: '4.20.57', product: 'pylon', caps: ['clip_receipt'] })
  await hb.close()
  const beat = await serve.next((e) => e.event === 'heartbeat' && e.peer === me.toString())
  assert.equal(beat.paused, true)

  // Update notice: one frame, no answer.
  const up = await js.dialProtocol(serveAddr, UPDATE)
  const ups = byteStream(up)
  await writeFrame(ups, { latest: '4.21.0', current: '4.20.57', notes: 'fixes', url: 'https://example.invalid/dl' })
  await up.close()
  const notice = await serve.next((e) => e.event === 'update')
  assert.deepEqual(notice, { event: 'update', latest: '4.21.0', current: '4.20.57', notes: 'fixes', url: 'https://example.invalid/dl' })
})

test('pylon-peer pair as the main app: right code, wrong code, and two Pylons', async () => {
  serve.send('open-pairing')
  await serve.next((e) => e.event === 'command' && e.command === 'open-pairing')
  const addr = serve.info.addrs[0]
  const cases = [
    { args: [addr, 'ZZZZ-ZZZZ-ZZZZ'], ok: false, error: 'wrong connecting code' },
    { args: [addr, 'ZZZZ-ZZZZ-ZZZZ', '--product', 'pylon'], ok: false, error: "two Pylons can't connect to each other — connect a Pylon to Orvella (the Mac app) instead" },
    { args: [addr, CODE.toLowerCase()], ok: true }
  ]
  for (const c of cases) {
    const { code, lines } = await runPylon(['pair', ...c.args])
    assert.equal(lines.at(-1)?.ok, c.ok, JSON.stringify(lines))
    assert.equal(code, c.ok ? 0 : 1)
    if (!c.ok) assert.equal(lines.at(-1).error, c.error)
  }
})
