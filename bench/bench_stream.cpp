// One yamux stream over Noise over loopback TCP, ours to ours, against the crypto ceiling:
// the single-core ChaCha20-Poly1305 rate on 64 KiB records measured in the same run.
// Also: stream open-to-first-byte latency over 1,000 streams opened one after another.
//
//   build/dev/bench_stream [MiB]      (default 1024)
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/stream_bench.hpp"
#include "p2p/host/host.hpp"

using namespace std::chrono;
using namespace p2p;

namespace {

// Serves both tests: the bulk sender leaves the answer byte unread until its own data is out,
// while the latency loop waits for it at once. A read error and the end of the stream both leave
// the loop, and the write side is closed either way, which is what sendToSink waits for.
Task<void> answeringSink(StreamPtr s) {
  Bytes buf(256 * 1024);
  bool first = true;
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
    if (first) {
      // Answer the first byte at once: the latency test waits for it.
      first = false;
      uint8_t one = 1;
      if (!co_await s->write(BytesView(&one, 1))) break;
    }
  }
  (void)co_await s->closeWrite();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // Measured before the hosts exist, so no host work competes with it.
  const double ceiling = bench::aeadCeiling(EVP_chacha20_poly1305(), 64 * 1024);

  HostConfig cfg;
  // Port 0 lets the system pick a free port; connectSync gets the real one from listenAddrs().
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto server = *Host::create(bench::seededKey(1), cfg);
  auto client = *Host::create(bench::seededKey(2), HostConfig{});
  server->setStreamHandler(bench::kSinkProtocol, answeringSink);
  if (!client->connectSync(server->id(), server->listenAddrs(), {}, seconds(10))) return 1;

  // 1 MiB is four of sendToSink's 256 KiB chunks, so the default 1024 MiB goes out in 4096 writes
  // with no overshoot.
  const size_t total = mib << 20;
  auto secs =
      boost::asio::co_spawn(client->executor(), bench::sendToSink(client, server->id(), total),
                            boost::asio::use_future)
          .get();
  if (!secs) {
    std::fprintf(stderr, "transfer failed: %s\n", secs.error().message().c_str());
    return 1;
  }
  // The time runs from the first write until the sink closes its side, so opening the stream is
  // left out.
  const double rate = total / *secs;
  std::printf("aead ceiling (ChaCha20-Poly1305, 64 KiB records, 1 core): %.0f MB/s\n",
              ceiling / 1e6);
  std::printf("one stream, %zu MiB, ours to ours over loopback: %.0f MB/s\n", mib, rate / 1e6);
  std::printf("ratio ours/ceiling: %.2f (goal >= 0.5)\n", rate / ceiling);

  auto latency = [](std::shared_ptr<Host> c, PeerId peer) -> Task<Result<std::vector<double>>> {
    std::vector<double> samples;
    for (int i = 0; i < 1000; ++i) {
      const auto start = steady_clock::now();
      std::vector<std::string> protos{bench::kSinkProtocol};
      auto s = co_await c->newStream(peer, std::move(protos));
      if (!s) co_return fail(s.error());
      uint8_t b = 0;
      // answeringSink stays silent until it has read something, so this byte has to go first.
      if (auto st = co_await (*s)->write(BytesView(&b, 1)); !st) co_return fail(st.error());
      if (auto r = co_await (*s)->readSome(std::span<uint8_t>(&b, 1)); !r || *r == 0) {
        co_return fail(ErrorKind::kProtocol, "no first byte");
      }
      // Taken before closeWrite, so closing is not counted.
      samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
      (void)co_await (*s)->closeWrite();
    }
    co_return samples;
  };
  auto lat = boost::asio::co_spawn(client->executor(), latency(client, server->id()),
                                   boost::asio::use_future)
                 .get();
  if (lat) {
    // Any failure returns early, so there are exactly 1000 samples here: the median is index 500
    // and the p99 index 990.
    std::sort(lat->begin(), lat->end());
    std::printf("1000 streams in sequence: open-to-first-byte median %.0f us, p99 %.0f us\n",
                (*lat)[lat->size() / 2], (*lat)[lat->size() * 99 / 100]);
  }
  client->close();
  server->close();
  return 0;
}
