// One QUIC stream over loopback, ours to ours, against one yamux stream over Noise over TCP
// and against the crypto ceiling QUIC runs into: the single-core AES-128-GCM rate on 16 KiB
// buffers (what `openssl speed -evp aes-128-gcm` reports in its 16384-byte column), all
// measured in the same run. CPU time is the whole process's (both ends), per GiB moved.
//
//   build/dev/bench_quic [MiB]      (default 1024)
//   build/dev/bench_quic MiB quic    the QUIC transfer alone, for a profiler
//   build/dev/bench_quic --ttfb [N]  time to the first stream byte from a cold start (dial,
//                                    handshakes, protocol negotiation, one byte there and
//                                    back), median of N fresh host pairs per transport;
//                                    bench/quic_ttfb.sh runs it over a 50 ms RTT link
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/stream_bench.hpp"
#include "p2p/host/host.hpp"

using namespace std::chrono;
using namespace p2p;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double rate = 0;       // bytes per second
  double cpuPerGiB = 0;  // process CPU seconds per GiB
};

std::optional<Run> transfer(const char* listen, size_t total) {
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse(listen)};
  auto server = *Host::create(bench::seededKey(1), cfg);
  auto client = *Host::create(bench::seededKey(2), HostConfig{});
  server->setStreamHandler(bench::kSinkProtocol, bench::sink);
  if (!client->connectSync(server->id(), server->listenAddrs(), {}, seconds(10))) return {};
  const double cpu0 = cpuSeconds();
  auto secs =
      boost::asio::co_spawn(client->executor(), bench::sendToSink(client, server->id(), total),
                            boost::asio::use_future)
          .get();
  const double cpu = cpuSeconds() - cpu0;
  client->close();
  server->close();
  if (!secs) {
    std::fprintf(stderr, "%s: transfer failed: %s\n", listen, secs.error().message().c_str());
    return {};
  }
  const double gib = static_cast<double>(total) / (1 << 30);
  return Run{total / *secs, cpu / gib};
}

Task<void> answerFirstByte(StreamPtr s) {
  uint8_t b = 0;
  auto r = co_await s->readSome(std::span<uint8_t>(&b, 1));
  if (r && *r == 1) (void)co_await s->write(BytesView(&b, 1));
  (void)co_await s->closeWrite();
  // Until the client's end: a stream dropped earlier may be reset before the byte is read.
  while (r && *r > 0) r = co_await s->readSome(std::span<uint8_t>(&b, 1));
}

// Seconds from the dial to the first byte back, or a negative value on failure.
double firstByte(const char* listen) {
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse(listen)};
  auto server = *Host::create(bench::seededKey(1), cfg);
  auto client = *Host::create(bench::seededKey(2), HostConfig{});
  server->setStreamHandler("/first/1.0.0", answerFirstByte);
  auto go = [](std::shared_ptr<Host> c, PeerId peer,
               std::vector<Multiaddr> addrs) -> Task<Result<double>> {
    const auto start = steady_clock::now();
    if (auto st = co_await c->connect(peer, std::move(addrs)); !st) co_return fail(st.error());
    std::vector<std::string> protos{"/first/1.0.0"};
    auto s = co_await c->newStream(peer, std::move(protos));
    if (!s) co_return fail(s.error());
    uint8_t b = 7;
    if (auto st = co_await (*s)->write(BytesView(&b, 1)); !st) co_return fail(st.error());
    auto r = co_await (*s)->readSome(std::span<uint8_t>(&b, 1));
    if (!r) co_return fail(r.error());
    if (*r != 1) co_return fail(ErrorKind::kProtocol, "no first byte");
    const double secs = duration<double>(steady_clock::now() - start).count();
    (void)co_await (*s)->closeWrite();
    co_return secs;
  };
  auto secs =
      boost::asio::co_spawn(client->executor(), go(client, server->id(), server->listenAddrs()),
                            boost::asio::use_future)
          .get();
  client->close();
  server->close();
  if (!secs) std::fprintf(stderr, "%s: %s\n", listen, secs.error().message().c_str());
  return secs ? *secs : -1;
}

int ttfb(int runs) {
  auto median = [runs](const char* listen) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
      const double s = firstByte(listen);
      if (s < 0) return -1.0;
      v.push_back(s);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double quic = median("/ip4/127.0.0.1/udp/0/quic-v1");
  const double tcp = median("/ip4/127.0.0.1/tcp/0");
  if (quic < 0 || tcp < 0) return 1;
  std::printf("time to first stream byte, median of %d: QUIC %.1f ms, TCP+Noise+yamux %.1f ms\n",
              runs, quic * 1e3, tcp * 1e3);
  std::printf("ratio QUIC/TCP: %.2f (goal <= 0.5)\n", quic / tcp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--ttfb") {
    return ttfb(argc > 2 ? std::atoi(argv[2]) : 9);
  }
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const size_t total = mib << 20;
  if (argc > 2 && std::string_view(argv[2]) == "quic") {
    auto quic = transfer("/ip4/127.0.0.1/udp/0/quic-v1", total);
    if (!quic) return 1;
    std::printf("one QUIC stream, %zu MiB over loopback: %.0f MB/s, %.2f CPU s/GiB\n", mib,
                quic->rate / 1e6, quic->cpuPerGiB);
    return 0;
  }
  const double ceiling = bench::aeadCeiling(EVP_aes_128_gcm(), 16 * 1024);
  auto quic = transfer("/ip4/127.0.0.1/udp/0/quic-v1", total);
  auto tcp = transfer("/ip4/127.0.0.1/tcp/0", total);
  if (!quic || !tcp) return 1;
  std::printf("aes-128-gcm ceiling (16 KiB buffers, 1 core): %.0f MB/s\n", ceiling / 1e6);
  std::printf("one QUIC stream, %zu MiB over loopback: %.0f MB/s, %.2f CPU s/GiB\n", mib,
              quic->rate / 1e6, quic->cpuPerGiB);
  std::printf("one yamux/Noise/TCP stream, %zu MiB:    %.0f MB/s, %.2f CPU s/GiB\n", mib,
              tcp->rate / 1e6, tcp->cpuPerGiB);
  std::printf("ratio QUIC/ceiling: %.2f (goal >= 0.5); QUIC/TCP: %.2f\n", quic->rate / ceiling,
              quic->rate / tcp->rate);
  return 0;
}
