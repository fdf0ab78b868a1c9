// Asks one mDNS question the way a legacy resolver does (RFC 6762 section 6.7): from an
// ephemeral port to 224.0.0.251:5353, so answers come back unicast and carry our id. Prints
// one line {"from": IP, "id": N, "answers": [{name, type, ttl, data}]} per reply with our id
// and exits after the given time. Run it inside a network namespace.
//
//   node mdns_ask.mjs NAME [TYPE] [--seconds S]
import './netns_guard.mjs'
import dgram from 'node:dgram'
import packet from 'dns-packet'

const [name, type = 'A'] = process.argv.slice(2).filter((a, i, all) =>
  !a.startsWith('--') && all[i - 1] !== '--seconds')
const i = process.argv.indexOf('--seconds')
const seconds = i >= 0 ? Number(process.argv[i + 1]) : 2
const id = 1 + Math.floor(Math.random() * 65534)

const socket = dgram.createSocket('udp4')
socket.on('message', (msg, rinfo) => {
  let res
  try {
    res = packet.decode(msg)
  } catch {
    return
  }
  if (res.type !== 'response' || res.id !== id) return
  const answers = [...res.answers, ...res.additionals].map((a) => ({
    name: a.name,
    type: a.type,
    ttl: a.ttl,
    data: Array.isArray(a.data) ? a.data.map(String) : typeof a.data === 'object' ? a.data : String(a.data)
  }))
  process.stdout.write(JSON.stringify({ from: rinfo.address, id: res.id, answers }) + '\n')
})
socket.bind(0, () => {
  socket.send(packet.encode({ type: 'query', id, questions: [{ name, type }] }), 5353, '224.0.0.251')
  setTimeout(() => socket.close(), seconds * 1000)
})
