// The clipboard between js-libp2p as the main app and `pylon-peer clip listen`: items both
// ways in frames with their one-byte receipt, and a frame over the size cap refused before
// its body travels.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { byteStream } from 'it-byte-stream'
import { startNode } from './node.mjs'
import { stopProcess } from './harness.mjs'
import { CLIPBOARD, startServe, frameBytes, readFrame, pairAsMainApp } from './mainapp.mjs'

const CODE = 'PQRS-TVWX-YZ23'
const RECEIPT = 0x01

let stateDir
let serve
let serveAddr
let js

before(async () => {
  stateDir = mkdtempSync(path.join(tmpdir(), 'pylon-clip-interop-'))
  serve = startServe(['clip', 'listen', '--state', stateDir, '--code', CODE, '--open-pairing',
    '--local-only', '--no-mdns', '--name', 'pylon-box', '--listen', '/ip4/127.0.0.1/tcp/0'])
  await serve.ready
  serveAddr = multiaddr(serve.info.addrs[0])
  js = await startNode({ seedHex: '05' })
  const { result } = await pairAsMainApp(js, serveAddr, CODE)
  assert.equal(result.OK, true)
  await serve.next((e) => e.event === 'paired')
})

after(async () => {
  await js?.stop()
  if (serve) await stopProcess(serve.proc)
  if (stateDir) rmSync(stateDir, { recursive: true, force: true })
})

// Sends one frame, half-closes, and returns the bytes that came back before the stream ended.
async function sendClip (bytes) {
  const stream = await js.dialProtocol(serveAddr, CLIPBOARD)
  const bs = byteStream(stream)
  await bs.write(bytes)
  await stream.closeWrite()
  const back = []
  try {
    for (;;) {
      const chunk = await bs.read()
      if (chunk == null) break
      back.push(...chunk.subarray())
    }
  } catch {
    // A reset or end of stream ends the answer as well.
  }
  return back
}

test('js sends text and an image; each is delivered and receipted', async () => {
  const image = randomBytes(3 * 1024 * 1024)
  const cases = [
    { item: { kind: 'text', text: 'héllo from js ✓', from: 'js-main', cid: 'a1b2c3d4e5f6', unix: 1765000000 }, size: Buffer.byteLength('héllo from js ✓') },
    { item: { kind: 'image', data: image.toString('base64'), from: 'js-main', cid: '0f0f0f0f0f0f' }, size: image.length }
  ]
  for (const c of cases) {
    const back = await sendClip(frameBytes(c.item))
    assert.deepEqual(back, [RECEIPT], `receipt for ${c.item.kind}`)
    const got = await serve.next((e) => e.event === 'clipboard' && e.cid === c.item.cid)
    assert.equal(got.kind, c.item.kind)
    assert.equal(got.from, 'js-main')
    assert.equal(got.peer, js.peerId.toString())
    assert.equal(got.size, c.size)
    if (c.item.kind === 'text') {
      assert.equal(got.text, c.item.text)
      assert.equal(got.unix, c.item.unix)
    }
  }
})

test('a header over 64 MiB is refused with no receipt and no item', async () => {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(64 * 1024 * 1024 + 1)
  const before = serve.seen.filter((e) => e.event === 'clipboard').length
  const back = await sendClip(head)
  assert.deepEqual(back, [])
  // A small item right after still goes through, so the refusal hurt nothing else.
  const ok = await sendClip(frameBytes({ kind: 'text', text: 'after', cid: 'aaaaaaaaaaaa' }))
  assert.deepEqual(ok, [RECEIPT])
  await serve.next((e) => e.event === 'clipboard' && e.cid === 'aaaaaaaaaaaa')
  assert.equal(serve.seen.filter((e) => e.event === 'clipboard').length, before + 1)
})

test('pylon sends text to js, which answers with the receipt', async () => {
  const received = new Promise((resolve, reject) => {
    js.handle(CLIPBOARD, async ({ stream }) => {
      try {
        const bs = byteStream(stream)
        const item = await readFrame(bs)
        await bs.write(Uint8Array.of(RECEIPT))
        await stream.close()
        resolve(item)
      } catch (err) { reject(err) }
    }).catch(reject)
  })
  serve.send(`clip-text ${js.peerId.toString()} from pylon ✓`)
  const done = await serve.next((e) => e.event === 'command' && e.command === 'clip-text')
  assert.equal(done.ok, true, JSON.stringify(serve.seen.filter((e) => e.event === 'error')))
  const item = await received
  assert.equal(item.kind, 'text')
  assert.equal(item.text, 'from pylon ✓')
  assert.equal(item.from, 'pylon-box')
  assert.match(item.cid, /^[0-9a-f]{12}$/)
  assert.equal(item.fromPeer, undefined)
})
