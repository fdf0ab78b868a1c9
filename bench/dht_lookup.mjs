// Finding a device by its connecting code through the DHT alone, in a bed of 20 js-libp2p DHT
// servers on 127.0.0.1. A Pylon (`pylon-peer serve`) opens pairing and advertises its code;
// then, from a different bootstrap server each round:
//   - ours: our DHT client's lookup of the code's record to the first provider
//     (`pylon-peer dht providers`, timed inside the process, bootstrap dial included);
//   - js:   a fresh js-libp2p DHT client's findProviders to the first provider, bootstrap
//           dial included, as the reference;
//   - connect: `pylon-peer connect CODE` with no mDNS and no sightings, wall time of the whole
//     command (start, lookup, dial, pairing). The goal is under 10 s.
// Prints the medians and the ratio ours/js.
//
//   node bench/dht_lookup.mjs [ROUNDS]       (default 5; needs tests/interop/node_modules)
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { startBed, cidOfText } from '../tests/interop/kad_bed.mjs'
import { timedLookup } from '../tests/interop/kad_find.mjs'
import { runPylon, stopProcess } from '../tests/interop/harness.mjs'
import { startServe } from '../tests/interop/mainapp.mjs'

const ROUNDS = Number(process.argv[2] ?? 5)
const BED = 20
const CODE = 'BNCH-7K3M-Q9XW'
const LOOP = '/ip4/127.0.0.1/tcp/0'

// The code's rendezvous key, computed here from its definition: "ovpylon1-" and the first
// 16 bytes of SHA-256("orvella-pylon/v1/" + normalised code) in upper-case base32 without
// padding.
function codeKey (code) {
  const norm = code.replace(/[-\s]/g, '').toUpperCase()
  const digest = createHash('sha256').update(`orvella-pylon/v1/${norm}`).digest().subarray(0, 16)
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = 0
  let value = 0
  let out = ''
  for (const byte of digest) {
    value = (value << 8) | byte
    bits += 8
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31]
  return `ovpylon1-${out}`
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const bed = await startBed(BED)
const stateDir = mkdtempSync(path.join(tmpdir(), 'bench-dht-'))
process.env.PYLON_DEBUG = '1'
const serve = startServe(['serve', '--state', stateDir, '--code', CODE, '--open-pairing', '--no-mdns',
  '--no-broker', '--product', 'orvella', '--listen', LOOP, '--dht-bootstrap', bed.bootstrap(0)])
try {
  await serve.ready
  const log = path.join(stateDir, 'pylon-linux.log')
  const provided = () => existsSync(log) ? readFileSync(log, 'utf8').split('advert: code record provided').length - 1 : 0
  // Waits for the advertisement number `n` to be in the DHT.
  const advertised = async (n) => {
    const until = Date.now() + 30000
    while (provided() < n) {
      if (Date.now() > until) throw new Error('the code record was not provided')
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  }
  await advertised(1)
  const key = codeKey(CODE)
  const cid = await cidOfText(key)
  const ours = []
  const js = []
  const connect = []
  for (let round = 0; round < ROUNDS; round++) {
    const boot = bed.bootstrap(1 + (round * 3) % (BED - 1))
    const r = await runPylon(['dht', 'providers', key, '--bootstrap', boot, '--timeout', '20'])
    const answer = r.lines[0]
    if (!answer?.ok || answer.providers[0]?.id !== serve.info.peerId) {
      throw new Error(`our lookup failed: ${JSON.stringify(answer)} ${r.stderr}`)
    }
    ours.push(answer.tookMs)

    const found = await timedLookup(boot, cid)
    if (found?.id !== serve.info.peerId) throw new Error(`the js lookup failed: ${JSON.stringify(found)}`)
    js.push(found.ms)

    // A completed pairing closes the window; open it again (a new advertisement) each round.
    if (round > 0) {
      const before = provided()
      serve.send('open-pairing')
      await advertised(before + 1)
    }
    const t0 = performance.now()
    const c = await runPylon(['connect', CODE, '--no-mdns', '--no-broker', '--listen', LOOP,
      '--dht-bootstrap', boot, '--timeout', '20'])
    const ms = performance.now() - t0
    if (!c.lines[0]?.ok) throw new Error(`connect by code failed: ${JSON.stringify(c.lines[0])}`)
    connect.push(ms)
  }
  const o = median(ours)
  const j = median(js)
  const c = median(connect)
  console.log(`dht bed: ${BED} js-libp2p servers on loopback, ${ROUNDS} rounds (medians)`)
  console.log(`  code lookup, ours (pylon-peer dht):   ${o.toFixed(0)} ms`)
  console.log(`  code lookup, js-libp2p client:        ${j.toFixed(1)} ms`)
  console.log(`  ratio ours/js:                        ${(o / j).toFixed(2)}`)
  console.log(`  connect by code through the DHT only: ${c.toFixed(0)} ms (goal < 10000 ms)` +
    (c < 10000 ? '' : '  OVER THE GOAL'))
} finally {
  await stopProcess(serve.proc)
  await bed.stop()
}
