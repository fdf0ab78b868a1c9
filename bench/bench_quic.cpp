// One QUIC stream over loopback, ours to ours, against one yamux stream over Noise over TCP
// and against the crypto ceiling QUIC runs into: the single-core AES-128-GCM rate on 16 KiB
// buffers (what `openssl speed -evp aes-128-gcm` reports in its 16384-byte column), all
// measured in the same run. CPU time is the whole process's (both ends), per GiB moved.
//
// Each host runs its own network thread, so on loopback the sender's thread encrypts and the
// receiver's decrypts, each on a core of its own when two are free: the ceiling is what one
// core can encrypt, the bound for either end, and the floor for the CPU time of both ends
// together is two passes of it. The load of a shared machine drifts within seconds, so the
// ceiling is taken just before and just after the QUIC transfer and the ratio uses the mean.
// The last line compares per second of CPU time instead, the busier end's thread against
// AES alone (openssl speed's own divisor): the ratio a stream would reach with a free core
// at each end, which load on the machine changes little.
//
//   build/dev/bench_quic [MiB]      (default 1024)
//   build/dev/bench_quic MiB quic    the QUIC transfer alone, for a profiler
//
// Across an emulated link (bench/quic_ttfb.sh, bench/quic_loss.sh), one process on each side:
//
//   bench_quic --serve MULTIADDR...           listens, prints each address with /p2p/ID on a
//                                             line of its own, then "ready"; serves until
//                                             SIGINT or SIGTERM
//   bench_quic --ttfb-to QUIC_MA TCP_MA [N]   time to the first stream byte from a cold start
//                                             (dial, handshakes, protocol negotiation, one byte
//                                             there and back), median of N fresh client hosts
//                                             per transport (default 9)
//   bench_quic --send-to QUIC_MA TCP_MA MiB   one bulk transfer over one stream per transport
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// CPU seconds the network thread of `h` has used so far.
double threadCpuSeconds(const std::shared_ptr<Host>& h) {
  auto read = []() -> Task<double> {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    co_return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  return boost::asio::co_spawn(h->executor(), read(), boost::asio::use_future).get();
}

struct Run {
  double rate = 0;       // bytes per second
  double cpuPerGiB = 0;  // process CPU seconds per GiB
  // CPU seconds per GiB of the sending and the receiving network thread; 0 when unknown.
  double senderPerGiB = 0;
  double receiverPerGiB = 0;
};

constexpr const char* kFirstProtocol = "/first/1.0.0";

Task<void> answerFirstByte(StreamPtr s) {
  uint8_t b = 0;
  auto r = co_await s->readSome(std::span<uint8_t>(&b, 1));
  if (r && *r == 1) (void)co_await s->write(BytesView(&b, 1));
  (void)co_await s->closeWrite();
  // Until the client's end: a stream dropped earlier may be reset before the byte is read.
  while (r && *r > 0) r = co_await s->readSome(std::span<uint8_t>(&b, 1));
}

// A host that answers the first-byte probe and sinks bulk transfers.
std::shared_ptr<Host> makeServer(std::vector<Multiaddr> listen) {
  HostConfig cfg;
  cfg.listenAddrs = std::move(listen);
  auto server = Host::create(bench::seededKey(1), cfg);
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return nullptr;
  }
  (*server)->setStreamHandler(bench::kSinkProtocol, bench::sink);
  (*server)->setStreamHandler(kFirstProtocol, answerFirstByte);
  return *server;
}

// A server reached at one address.
struct Target {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

std::optional<Target> targetOf(const char* text) {
  auto ma = Multiaddr::parse(text);
  auto id = ma ? ma->peerId() : std::nullopt;
  if (!id) {
    std::fprintf(stderr, "%s: not a multiaddr ending in /p2p/ID\n", text);
    return {};
  }
  return Target{*id, {ma->withoutPeerId()}};
}

// Sends `total` bytes to the target's sink from a fresh host; `server`, when in this
// process, is the target's host.
std::optional<Run> transferTo(const Target& t, size_t total,
                              const std::shared_ptr<Host>& server = nullptr) {
  auto client = *Host::create(bench::seededKey(2), HostConfig{});
  if (auto st = client->connectSync(t.peer, t.addrs, {}, seconds(20)); !st) {
    std::fprintf(stderr, "%s: %s\n", t.addrs[0].toString().c_str(), st.error().message().c_str());
    client->close();
    return {};
  }
  const double cpu0 = cpuSeconds();
  const double send0 = threadCpuSeconds(client);
  const double recv0 = server ? threadCpuSeconds(server) : 0;
  auto secs = boost::asio::co_spawn(client->executor(), bench::sendToSink(client, t.peer, total),
                                    boost::asio::use_future)
                  .get();
  const double cpu = cpuSeconds() - cpu0;
  const double send = threadCpuSeconds(client) - send0;
  const double recv = server ? threadCpuSeconds(server) - recv0 : 0;
  client->close();
  if (!secs) {
    std::fprintf(stderr, "%s: transfer failed: %s\n", t.addrs[0].toString().c_str(),
                 secs.error().message().c_str());
    return {};
  }
  const double gib = static_cast<double>(total) / (1 << 30);
  return Run{total / *secs, cpu / gib, send / gib, recv / gib};
}

std::optional<Run> transfer(const char* listen, size_t total) {
  auto server = makeServer({*Multiaddr::parse(listen)});
  if (!server) return {};
  auto run = transferTo(Target{server->id(), server->listenAddrs()}, total, server);
  server->close();
  return run;
}

// Seconds from the dial to the first byte back, from a fresh host with key `seed` (each run
// a peer the server has not seen), or a negative value on failure.
double firstByte(const Target& t, uint8_t seed) {
  auto client = *Host::create(bench::seededKey(seed), HostConfig{});
  auto go = [](std::shared_ptr<Host> c, PeerId peer,
               std::vector<Multiaddr> addrs) -> Task<Result<double>> {
    const auto start = steady_clock::now();
    if (auto st = co_await c->connect(peer, std::move(addrs)); !st) co_return fail(st.error());
    std::vector<std::string> protos{kFirstProtocol};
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
  auto secs = boost::asio::co_spawn(client->executor(), go(client, t.peer, t.addrs),
                                    boost::asio::use_future)
                  .get();
  client->close();
  if (!secs) {
    std::fprintf(stderr, "%s: %s\n", t.addrs[0].toString().c_str(), secs.error().message().c_str());
  }
  return secs ? *secs : -1;
}

int ttfbTo(const Target& quicT, const Target& tcpT, int runs) {
  uint8_t seed = 10;
  auto median = [&](const Target& t) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
      const double s = firstByte(t, seed++);
      if (s < 0) return -1.0;
      v.push_back(s);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double quic = median(quicT);
  const double tcp = median(tcpT);
  if (quic < 0 || tcp < 0) return 1;
  std::printf("time to first stream byte, median of %d: QUIC %.1f ms, TCP+Noise+yamux %.1f ms\n",
              runs, quic * 1e3, tcp * 1e3);
  std::printf("ratio QUIC/TCP: %.2f (goal <= 0.5)\n", quic / tcp);
  return 0;
}

int sendTo(const Target& quicT, const Target& tcpT, size_t mib) {
  auto quic = transferTo(quicT, mib << 20);
  auto tcp = transferTo(tcpT, mib << 20);
  if (!quic || !tcp) return 1;
  std::printf("one stream, %zu MiB: QUIC %.2f MB/s, TCP+Noise+yamux %.2f MB/s\n", mib,
              quic->rate / 1e6, tcp->rate / 1e6);
  std::printf("ratio QUIC/TCP: %.2f\n", quic->rate / tcp->rate);
  return 0;
}

int serve(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the host's threads start
  std::vector<Multiaddr> listen;
  for (int i = 0; i < argc; ++i) {
    auto ma = Multiaddr::parse(argv[i]);
    if (!ma) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ma.error().message().c_str());
      return 2;
    }
    listen.push_back(*ma);
  }
  auto server = makeServer(std::move(listen));
  if (!server) return 1;
  for (const auto& a : server->listenAddrs()) {
    std::printf("%s\n", a.withPeerId(server->id()).toString().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->close();
  return 0;
}

void printQuic(size_t mib, const Run& r) {
  std::printf(
      "one QUIC stream, %zu MiB over loopback: %.0f MB/s, %.2f CPU s/GiB "
      "(sending thread %.2f, receiving thread %.2f)\n",
      mib, r.rate / 1e6, r.cpuPerGiB, r.senderPerGiB, r.receiverPerGiB);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--serve" && argc > 2) return serve(argc - 2, argv + 2);
  if ((mode == "--ttfb-to" || mode == "--send-to") && argc > 3) {
    auto quic = targetOf(argv[2]);
    auto tcp = targetOf(argv[3]);
    if (!quic || !tcp) return 2;
    if (mode == "--send-to") {
      return sendTo(*quic, *tcp, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32);
    }
    return ttfbTo(*quic, *tcp, argc > 4 ? std::max(1, std::atoi(argv[4])) : 9);
  }
  if (mode.starts_with("--")) {
    std::fprintf(stderr, "usage: see the top of bench/bench_quic.cpp\n");
    return 2;
  }
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const size_t total = mib << 20;
  if (argc > 2 && std::string_view(argv[2]) == "quic") {
    auto quic = transfer("/ip4/127.0.0.1/udp/0/quic-v1", total);
    if (!quic) return 1;
    printQuic(mib, *quic);
    return 0;
  }
  double cpuBefore = 0, cpuAfter = 0;
  const double before = bench::aeadCeiling(EVP_aes_128_gcm(), 16 * 1024, &cpuBefore);
  auto quic = transfer("/ip4/127.0.0.1/udp/0/quic-v1", total);
  const double after = bench::aeadCeiling(EVP_aes_128_gcm(), 16 * 1024, &cpuAfter);
  const double ceiling = (before + after) / 2;
  const double cpuCeiling = (cpuBefore + cpuAfter) / 2;
  auto tcp = transfer("/ip4/127.0.0.1/tcp/0", total);
  if (!quic || !tcp) return 1;
  std::printf(
      "aes-128-gcm ceiling (16 KiB buffers, 1 core): %.0f MB/s (%.0f before, %.0f after QUIC); "
      "both ends' AES floor %.2f CPU s/GiB\n",
      ceiling / 1e6, before / 1e6, after / 1e6, 2.0 * (1 << 30) / ceiling);
  printQuic(mib, *quic);
  std::printf("one yamux/Noise/TCP stream, %zu MiB:    %.0f MB/s, %.2f CPU s/GiB\n", mib,
              tcp->rate / 1e6, tcp->cpuPerGiB);
  std::printf("ratio QUIC/ceiling: %.2f (goal >= 0.5); QUIC/TCP: %.2f\n", quic->rate / ceiling,
              quic->rate / tcp->rate);
  // The same per second of CPU time on the busier end, as if each end had a core to itself.
  const double busier = std::max(quic->senderPerGiB, quic->receiverPerGiB);
  std::printf("per CPU second: aes-128-gcm %.0f MB, QUIC's busier end %.0f MB: ratio %.2f\n",
              cpuCeiling / 1e6, busier > 0 ? (1 << 30) / busier / 1e6 : 0.0,
              busier > 0 ? (1 << 30) / busier / cpuCeiling : 0.0);
  return 0;
}
