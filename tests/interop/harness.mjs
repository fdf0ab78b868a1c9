// Helpers of the interop tests: starting pylon-peer processes and moving bytes over js streams.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { randomBytes } from 'node:crypto'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))
export const PYLON_PEER = process.env.PYLON_PEER ?? path.join(here, '../../build/dev/pylon-peer')

// Starts `pylon-peer listen` and resolves with the process and its first stdout line (JSON).
export function startPylonListener (args = [], { listen = ['/ip4/127.0.0.1/tcp/0'] } = {}) {
  const listenArgs = listen.flatMap((a) => ['--listen', a])
  const proc = spawn(PYLON_PEER, ['listen', ...listenArgs, ...args], {
    stdio: ['ignore', 'pipe', 'inherit']
  })
  const lines = createInterface({ input: proc.stdout })
  const events = []
  return new Promise((resolve, reject) => {
    let first = null
    proc.once('exit', (code) => { if (first == null) reject(new Error(`pylon-peer exited with ${code}`)) })
    lines.on('line', (line) => {
      const msg = JSON.parse(line)
      if (first == null) {
        first = msg
        resolve({ proc, info: msg, events })
      } else {
        events.push(msg)
      }
    })
  })
}

export function stopProcess (proc) {
  return new Promise((resolve) => {
    if (proc.exitCode != null) return resolve(proc.exitCode)
    proc.once('exit', (code) => resolve(code))
    proc.kill('SIGTERM')
  })
}

// Runs a pylon-peer command to completion and returns its exit code and stdout lines.
export function runPylon (args, { input } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(PYLON_PEER, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    proc.stdout.on('data', (d) => { out += d })
    proc.stderr.on('data', (d) => { err += d })
    proc.on('error', reject)
    proc.on('exit', (code) => {
      const lines = out.split('\n').filter(Boolean).map((l) => JSON.parse(l))
      resolve({ code, lines, stderr: err })
    })
    if (input != null) proc.stdin.end(input); else proc.stdin.end()
  })
}

export function randomPayload (n) {
  return n === 0 ? new Uint8Array(0) : new Uint8Array(randomBytes(n))
}

// Writes `payload` in pieces, half-closes, and collects everything the stream returns.
export async function echoOver (stream, payload, { piece = 64 * 1024, readDelayMs = 0 } = {}) {
  const received = []
  let total = 0
  await Promise.all([
    stream.sink((async function * () {
      for (let off = 0; off < payload.length; off += piece) {
        yield payload.subarray(off, Math.min(payload.length, off + piece))
      }
    })()),
    (async () => {
      for await (const chunk of stream.source) {
        const bytes = chunk.subarray()
        received.push(bytes)
        total += bytes.length
        if (readDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, readDelayMs))
      }
    })()
  ])
  const out = new Uint8Array(total)
  let off = 0
  for (const b of received) { out.set(b, off); off += b.length }
  return out
}

export function sameBytes (a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0
}
