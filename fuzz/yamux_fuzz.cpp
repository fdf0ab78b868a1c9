// Plays a hostile peer against a server-side yamux session: the input after its first byte is
// what the peer sends, fed in chunks of varying size. A busy application on our side accepts,
// reads, echoes, half-closes and resets streams, pings and lets time pass; the driver drains
// output only part of the time. The first input byte seeds those choices.
//
// Checks the bounds the session promises: buffered data within the windows, output within the
// cap plus the reply reserve, a bounded event queue, and no use of a closed session.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/net/yamux_session.hpp"

namespace {

using namespace p2p::yamux;

struct Lcg {
  uint32_t x;
  uint32_t next() {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Lcg rng{data[0] * 2654435761u + 1};
  Config config;
  config.maxOutgoingBytes = 16 * 1024;
  config.maxInboundStreams = 64;
  config.acceptBacklog = 16;
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  Session s(Role::kServer, now, config);

  std::vector<uint32_t> streams;
  std::vector<uint8_t> buf(8192);
  const uint8_t echo[64] = {};
  size_t pos = 1;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + rng.next() % 97);
    s.receive(p2p::BytesView(data + pos, n), now);
    pos += n;
    now += std::chrono::milliseconds(rng.next() % 3000);

    size_t events = 0;
    while (auto e = s.nextEvent()) {
      ++events;
      switch (e->kind) {
        case Event::Kind::kInboundStream:
          streams.push_back(e->stream);
          break;
        case Event::Kind::kReadable: {
          auto r = s.read(e->stream, std::span(buf).first(rng.next() % buf.size()), now);
          if (r && rng.next() % 2 == 0) (void)s.write(e->stream, std::span(echo).first(*r % 64));
          break;
        }
        case Event::Kind::kRemoteClosed:
          (void)s.closeWrite(e->stream);
          break;
        case Event::Kind::kWritable:
          (void)s.write(e->stream, echo);
          break;
        default:
          break;
      }
    }
    // Events never pile up beyond a few per stream plus the session's own.
    check(events <= 8 * (config.maxInboundStreams + config.acceptBacklog) + 8);

    switch (rng.next() % 8) {
      case 0:
        if (!streams.empty()) s.reset(streams[rng.next() % streams.size()], rng.next());
        break;
      case 1:
        (void)s.openStream();
        break;
      case 2:
        s.ping(now);
        break;
      case 3:
        s.tick(now);
        break;
      default:
        break;
    }
    check(s.bufferedBytes() <= s.streamCount() * size_t{config.maxWindow});
    check(s.streamCount() <= config.maxInboundStreams + config.maxOutboundStreams);
    // Output: capped data, the reply reserve, and control frames of this round's work.
    check(s.outgoingSize() <= config.maxOutgoingBytes + 256 * 1024 + 64 * 1024);
    if (rng.next() % 4 != 0) s.consumeOutgoing(rng.next() % (s.outgoingSize() + 1));
    if (s.isClosed()) {
      check(s.streamCount() == 0 && !s.openStream());
      s.consumeOutgoing(s.outgoingSize());
    }
  }
  s.transportClosed();
  check(s.isClosed() && s.outgoingSize() == 0);
  return 0;
}
