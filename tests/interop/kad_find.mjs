// The reference lookup of the DHT benchmarks: a fresh js-libp2p DHT client dials one bootstrap
// server and looks up the first provider of a text's record (a raw CIDv1 of its SHA-256, as
// our client makes it).
//   node tests/interop/kad_find.mjs BOOTSTRAP_MULTIADDR TEXT [LISTEN_HOST]
// Prints {"ms","id","addrs"} (the time includes the bootstrap dial) or {"error"} and exits 1.
import { startDhtNode, cidOfText, firstProvider, multiaddr } from './kad_bed.mjs'

// Looks `cid` up from a fresh client that knows only `boot`; the time includes the dial.
export async function timedLookup (boot, cid, { host, timeoutMs = 20000 } = {}) {
  const client = await startDhtNode({ clientMode: true, host })
  try {
    const started = performance.now()
    await client.dial(multiaddr(boot))
    // js asks only peers in its routing table, which takes the bootstrap after identify.
    while (client.services.dht.routingTable.size === 0) await new Promise((resolve) => setTimeout(resolve, 5))
    const found = await firstProvider(client, cid, { timeoutMs })
    return found == null ? null : { ...found, ms: performance.now() - started }
  } finally {
    await client.stop()
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [boot, text, host = '127.0.0.1'] = process.argv.slice(2)
  const found = await timedLookup(boot, await cidOfText(text), { host })
  process.stdout.write(JSON.stringify(found ?? { error: 'no provider found' }) + '\n')
  process.exit(found == null ? 1 : 0)
}
