// Imported first by the scripts that multicast (mdns_peer.mjs, mdns_ask.mjs): they refuse to
// run anywhere but in a network namespace made with `ip netns` (one bound under /run/netns,
// as tests/netns/bed.sh makes them), never in the machine's own.
import { readdirSync, statSync } from 'node:fs'

let inTestNamespace = false
try {
  const self = statSync('/proc/self/ns/net')
  inTestNamespace = readdirSync('/run/netns').some((name) => {
    const ns = statSync(`/run/netns/${name}`)
    return ns.dev === self.dev && ns.ino === self.ino
  })
} catch {}
if (!inTestNamespace) {
  process.stderr.write('refusing to multicast outside a network namespace made for the test ' +
    '(tests/netns/bed.sh)\n')
  process.exit(2)
}
