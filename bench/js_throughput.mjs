// Echo throughput of one stream over loopback TCP (Noise, yamux), for every pairing of our
// stack (pylon-peer) and js-libp2p (the pinned version in tests/interop), against js to js
// measured in the same run. Each pairing runs as two processes: the dialer echoes N MiB of
// random bytes, checks what comes back, and times from the open stream to the last byte.
//
//   node bench/js_throughput.mjs [MiB]       (default 256; needs tests/interop/node_modules)
//
// PYLON_PEER names the pylon-peer binary (default build/dev/pylon-peer). With --serve the
// script is the js listener itself: it prints {"peerId","addrs"} and echoes until killed.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import { fileURLToPath, pathToFileURL } from 'node:url'
import path from 'node:path'
import { startNode, ECHO } from '../tests/interop/node.mjs'
import { PYLON_PEER, startPylonListener, stopProcess } from '../tests/interop/harness.mjs'

const here = fileURLToPath(import.meta.url)
const interop = path.join(path.dirname(here), '../tests/interop')
const PIECE = 256 * 1024
const RUN_TIMEOUT_MS = 180_000

// Bare imports resolve next to the importing file, and no node_modules sits beside this one;
// load the package the interop tests installed, through its ESM entry point.
async function importFromInterop (name) {
  const dir = path.join(interop, 'node_modules', name)
  const pkg = JSON.parse(await readFile(path.join(dir, 'package.json'), 'utf8'))
  const entry = pkg.exports?.['.']?.import ?? pkg.module ?? pkg.main
  return import(pathToFileURL(path.join(dir, entry)).href)
}

// A stock js node with its connection monitor stopped. The monitor pings every connection
// every 10 s and aborts the connection when an answer takes over 5 s; in a bulk transfer the
// ping waits behind up to a full 16 MiB yamux window of queued data, which on a busy machine
// takes longer than that, and the transfer dies. This benchmark measures streaming, so the
// monitor is off in every js node; the stream and muxer settings stay stock.
async function startBenchNode () {
  const node = await startNode()
  node.components?.connectionMonitor?.stop()
  return node
}

function withTimeout (promise, what) {
  let timer
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took over ${RUN_TIMEOUT_MS / 1000} s`)),
      RUN_TIMEOUT_MS)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

async function serve () {
  const node = await startBenchNode()
  const id = node.peerId.toString()
  const addrs = node.getMultiaddrs().map((a) => {
    const s = a.toString()
    return s.includes('/p2p/') ? s : `${s}/p2p/${id}`
  })
  process.stdout.write(JSON.stringify({ peerId: id, addrs }) + '\n')
  const stop = () => { node.stop().finally(() => process.exit(0)) }
  process.once('SIGTERM', stop)
  process.once('SIGINT', stop)
}

// Starts `node js_throughput.mjs --serve` and resolves with the process and its first line.
function startJsListener () {
  const proc = spawn(process.execPath, [here, '--serve'], { stdio: ['ignore', 'pipe', 'inherit'] })
  const lines = createInterface({ input: proc.stdout })
  return new Promise((resolve, reject) => {
    let info = null
    proc.once('exit', (code) => { if (info == null) reject(new Error(`js listener exited with ${code}`)) })
    lines.once('line', (line) => {
      info = JSON.parse(line)
      resolve({ proc, info })
    })
  })
}

// `pylon-peer echo` against `addr`; resolves with its MB/s.
function pylonEcho (addr, bytes) {
  const proc = spawn(PYLON_PEER, ['echo', addr, '--bytes', String(bytes)],
    { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  proc.stdout.on('data', (d) => { out += d })
  proc.stderr.on('data', (d) => { err += d })
  const done = new Promise((resolve, reject) => {
    proc.on('error', reject)
    proc.on('exit', (code) => {
      const last = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((l) => l.event === 'echo')
      if (code !== 0 || last?.ok !== true) {
        reject(new Error(`pylon-peer echo exited with ${code}: ${err.trim()}`))
      } else {
        resolve(last.MBps)
      }
    })
  })
  return withTimeout(done, 'pylon-peer echo').catch((e) => {
    if (proc.exitCode == null) proc.kill('SIGKILL')
    throw e
  })
}

// A js dialer echoing `payload` to `addr`; resolves with its MB/s.
async function jsEcho (dialer, addr, payload) {
  await dialer.dial(addr)
  const stream = await dialer.dialProtocol(addr, ECHO)
  const start = performance.now()
  let got = 0
  const check = (buf) => {
    if (got + buf.length > payload.length ||
        Buffer.compare(buf, payload.subarray(got, got + buf.length)) !== 0) {
      throw new Error(`echo differs at byte ${got}`)
    }
    got += buf.length
  }
  const run = Promise.all([
    stream.sink((async function * () {
      for (let off = 0; off < payload.length; off += PIECE) {
        yield payload.subarray(off, Math.min(payload.length, off + PIECE))
      }
    })()),
    (async () => {
      for await (const chunk of stream.source) {
        // Chunks come as Uint8ArrayList; iterating one yields its buffers without copying.
        if (chunk instanceof Uint8Array) check(chunk); else for (const buf of chunk) check(buf)
      }
    })()
  ])
  await withTimeout(run, 'js echo').catch((e) => {
    stream.abort(e)
    throw e
  })
  const secs = (performance.now() - start) / 1000
  if (got !== payload.length) throw new Error(`echo ended after ${got} of ${payload.length} bytes`)
  await stream.close().catch(() => {})
  return payload.length / secs / 1e6
}

async function main () {
  const mib = Number(process.argv[2] ?? 256)
  if (!Number.isInteger(mib) || mib <= 0) {
    console.error('usage: node bench/js_throughput.mjs [MiB]')
    process.exit(2)
  }
  const bytes = mib * 1024 * 1024
  const { multiaddr } = await importFromInterop('@multiformats/multiaddr')
  const payload = randomBytes(bytes)

  const results = {}
  const measure = async (name, listenerKind, dialerKind) => {
    const listener = listenerKind === 'ours'
      ? await startPylonListener()
      : await startJsListener()
    const addr = listener.info.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/')) ?? listener.info.addrs[0]
    let dialer = null
    try {
      if (dialerKind === 'ours') {
        results[name] = await pylonEcho(addr, bytes)
      } else {
        dialer = await startBenchNode()
        results[name] = await jsEcho(dialer, multiaddr(addr), payload)
      }
    } catch (e) {
      console.error(`${name}: ${e.message}`)
      results[name] = null
    } finally {
      await dialer?.stop().catch(() => {})
      await stopProcess(listener.proc)
    }
  }
  // js to js first: it is the reference of the others.
  await measure('js   -> js  ', 'js', 'js')
  await measure('ours -> ours', 'ours', 'ours')
  await measure('ours -> js  ', 'js', 'ours')
  await measure('js   -> ours', 'ours', 'js')

  const ref = results['js   -> js  ']
  console.log(`echo of ${mib} MiB over loopback, one stream, dialer -> listener ` +
    `(MB/s of payload, each way at once):`)
  for (const [name, rate] of Object.entries(results)) {
    const ratio = rate != null && ref != null ? `${(rate / ref).toFixed(2)} x js->js` : 'n/a'
    console.log(`  ${name}  ${rate != null ? rate.toFixed(1).padStart(7) : ' failed'} MB/s   ${ratio}`)
  }
  const failed = Object.values(results).some((r) => r == null)
  process.exit(failed ? 1 : 0)
}

if (process.argv.includes('--serve')) {
  await serve()
} else {
  await main()
}
