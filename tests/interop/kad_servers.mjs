// Runs a bed of js-libp2p DHT servers for the shell tests of the NAT bed:
//   node tests/interop/kad_servers.mjs N HOST
// starts N servers listening on HOST (an address of the namespace it runs in), prints one
// JSON line {"bootstrap":[multiaddr...]} once their routing tables are filled, and runs until
// SIGTERM or SIGINT.
import { startBed } from './kad_bed.mjs'

const n = Number(process.argv[2] ?? 5)
const host = process.argv[3] ?? '127.0.0.1'
const bed = await startBed(n, { host })
process.stdout.write(JSON.stringify({ bootstrap: bed.nodes.map((_, i) => bed.bootstrap(i)) }) + '\n')
const stop = async () => {
  await bed.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
