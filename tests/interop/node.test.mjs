// A js-libp2p peer in the role of the main app against `pylon-peer serve`: pairing by code
// (the proofs computed here from the raw peer-ID bytes, independently of our code), then a
// heartbeat exchange and an update notice, all on stock js-libp2p streams.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHmac, randomBytes } from 'node:crypto'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { byteStream } from 'it-byte-stream'
import { startNode } from './node.mjs'
import { PYLON_PEER, stopProcess, runPylon } from './harness.mjs'

const PAIR = '/orvella/pylon/1.0.0/pair'
const HEARTBEAT = '/orvella/pylon/1.0.0/heartbeat'
const UPDATE = '/orvella/pylon/1.0.0/update'
const CODE = 'ABCD-EFGH-JKMN'
const NORMALIZED = 'ABCDEFGHJKMN'

let stateDir
let serve
let serveAddr
let js

// `pylon-peer serve` with a line reader: `next(pred)` waits for an event line matching pred.
function startServe (args) {
  const proc = spawn(PYLON_PEER, ['serve', ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: proc.stdout })
  const seen = []
  const waiters = []
  let info
  const ready = new Promise((resolve, reject) => {
    proc.once('exit', (code) => { if (!info) reject(new Error(`serve exited with ${code}`)) })
    lines.on('line', (line) => {
      const msg = JSON.parse(line)
      if (!info) { info = msg; resolve(); return }
      seen.push(msg)
      for (const w of [...waiters]) {
        if (w.pred(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg) }
      }
    })
  })
  return {
    proc,
    ready,
    get info () { return info },
    send (line) { proc.stdin.write(line + '\n') },
    next (pred, ms = 10000) {
      const found = seen.find(pred)
      if (found) return Promise.resolve(found)
      return new Promise((resolve, reject) => {
        const w = { pred, resolve }
        waiters.push(w)
        setTimeout(() => reject(new Error('timed out waiting for an event')), ms)
      })
    }
  }
}

// One framed JSON message: 4-byte big-endian length, then UTF-8 JSON.
async function writeFrame (bs, obj) {
  const body = Buffer.from(JSON.stringify(obj))
  const head = Buffer.alloc(4)
  head.writeUInt32BE(body.length)
  await bs.write(Buffer.concat([head, body]))
}

async function readFrame (bs) {
  const head = (await bs.read({ bytes: 4 })).subarray()
  const n = Buffer.from(head).readUInt32BE(0)
  const body = (await bs.read({ bytes: n })).subarray()
  return JSON.parse(Buffer.from(body).toString('utf8'))
}

function proof (nonce, prover, other) {
  return createHmac('sha256', NORMALIZED)
    .update(nonce).update(prover.toMultihash().bytes).update(other.toMultihash().bytes)
    .digest()
}

before(async () => {
  stateDir = mkdtempSync(path.join(tmpdir(), 'pylon-interop-'))
  serve = startServe(['--state', stateDir, '--code', CODE, '--open-pairing',
    '--listen', '/ip4/127.0.0.1/tcp/0'])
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
  const conn = await js.dial(serveAddr)
  const server = conn.remotePeer
  const me = js.peerId

  // Pairing: hello, response with proof, finish with proof, result.
  const stream = await js.dialProtocol(serveAddr, PAIR)
  const bs = byteStream(stream)
  const nonce = randomBytes(24)
  await writeFrame(bs, {
    Nonce: nonce.toString('base64'),
    Name: 'js-main',
    Version: '2.0.0',
    Product: 'orvella',
    AppID: '0123456789abcdef0123456789abcdef',
    Caps: ['clip_receipt', 'collab_sync']
  })
  const resp = await readFrame(bs)
  assert.deepEqual(Object.keys(resp), ['Proof', 'Nonce', 'Name', 'Version', 'Product', 'AppID', 'Caps'])
  assert.equal(resp.Proof, proof(nonce, server, me).toString('base64'), 'responder proof')
  assert.equal(resp.Product, 'pylon')
  assert.equal(resp.Caps, null)
  const theirNonce = Buffer.from(resp.Nonce, 'base64')
  assert.equal(theirNonce.length, 24)
  await writeFrame(bs, { Proof: proof(theirNonce, me, server).toString('base64') })
  const result = await readFrame(bs)
  assert.equal(result.OK, true)
  assert.equal(result.Product, 'pylon')
  assert.equal(result.Version, '4.20.57')
  assert.deepEqual(result.Caps, ['clip_receipt'])
  await stream.close()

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
