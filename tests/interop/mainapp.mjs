// Helpers of the interop tests that play the main app against `pylon-peer serve`: the serve
// process with its event lines, framed JSON messages, and pairing by code with proofs
// computed here from the raw peer-ID bytes, independently of our code.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createHmac, randomBytes } from 'node:crypto'
import assert from 'node:assert/strict'
import { byteStream } from 'it-byte-stream'
import { PYLON_PEER } from './harness.mjs'

export const PROTO = '/orvella/pylon/1.0.0'
export const PAIR = `${PROTO}/pair`
export const HEARTBEAT = `${PROTO}/heartbeat`
export const UPDATE = `${PROTO}/update`
export const CLIPBOARD = `${PROTO}/clipboard`

// `pylon-peer <args>` (serve or clip listen) with a line reader: `next(pred)` waits for an
// event line matching pred; `send(line)` writes a console command.
export function startServe (args) {
  const proc = spawn(PYLON_PEER, args, { stdio: ['pipe', 'pipe', 'inherit'] })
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
    seen,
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
export function frameBytes (obj) {
  const body = Buffer.from(JSON.stringify(obj))
  const head = Buffer.alloc(4)
  head.writeUInt32BE(body.length)
  return Buffer.concat([head, body])
}

export async function writeFrame (bs, obj) {
  await bs.write(frameBytes(obj))
}

export async function readFrame (bs) {
  const head = (await bs.read({ bytes: 4 })).subarray()
  const n = Buffer.from(head).readUInt32BE(0)
  const body = (await bs.read({ bytes: n })).subarray()
  return JSON.parse(Buffer.from(body).toString('utf8'))
}

export function normalizeCode (code) {
  return code.toUpperCase().replace(/[^0-9A-Z]/g, '')
}

export function proof (code, nonce, prover, other) {
  return createHmac('sha256', normalizeCode(code))
    .update(nonce).update(prover.toMultihash().bytes).update(other.toMultihash().bytes)
    .digest()
}

// Pairs the js node with the server at `addr` by `code`, checking the server's proof; returns
// the server's response (the second message) and its final answer.
export async function pairAsMainApp (node, addr, code, { name = 'js-main', caps = ['clip_receipt'] } = {}) {
  const conn = await node.dial(addr)
  const server = conn.remotePeer
  const stream = await node.dialProtocol(addr, PAIR)
  const bs = byteStream(stream)
  const nonce = randomBytes(24)
  await writeFrame(bs, {
    Nonce: nonce.toString('base64'),
    Name: name,
    Version: '2.0.0',
    Product: 'orvella',
    AppID: '0123456789abcdef0123456789abcdef',
    Caps: caps
  })
  const resp = await readFrame(bs)
  assert.equal(resp.Proof, proof(code, nonce, server, node.peerId).toString('base64'), 'responder proof')
  const theirNonce = Buffer.from(resp.Nonce, 'base64')
  await writeFrame(bs, { Proof: proof(code, theirNonce, node.peerId, server).toString('base64') })
  const result = await readFrame(bs)
  await stream.close()
  return { response: resp, result }
}
