// Yamux window auto-tuning on a slow link: one stream through a loopback proxy that delays
// every byte by a fixed time each way, once with our default yamux config and once with
// auto-tuning held off (maximum window = the initial 256 KiB). Without tuning a stream cannot
// go faster than one window per round trip; the reference is that cap for the link's RTT.
//
//   build/dev/bench_window [MiB] [one-way delay ms] [MiB without tuning]
//                          (defaults 256, 25, 32: about 50 ms RTT and 20 s in all)
//
// A third run without the proxy shows what the stack reaches on plain loopback, so a low
// tuned figure can be told apart from a CPU limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_bench.hpp"
#include "p2p/host/host.hpp"
#include "p2p/net/tcp_transport.hpp"

using namespace std::chrono;
using namespace p2p;

namespace {

// One direction of a proxied connection: a reader thread stamps each chunk with the time it
// may leave and queues it; a writer thread sends the chunks in order once their time came.
// Reading never waits for the delay, so the proxy adds latency without capping bandwidth;
// the queue holds at most what the two ends keep in flight.
class DelayPipe {
 public:
  DelayPipe(int from, int to, steady_clock::duration delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  ~DelayPipe() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reader_.join();
    writer_.join();
  }
  DelayPipe(const DelayPipe&) = delete;
  DelayPipe& operator=(const DelayPipe&) = delete;

 private:
  struct Chunk {
    steady_clock::time_point due;
    std::vector<uint8_t> bytes;  // empty: the source ended
  };

  void readLoop() {
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      const ssize_t n = ::read(from_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      Chunk c{steady_clock::now() + delay_, {}};
      if (n > 0) c.bytes.assign(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(c));
      }
      cv_.notify_one();
      if (n <= 0) return;
    }
  }

  void writeLoop() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(c.due);
      if (c.bytes.empty()) {
        // Pass the end on as a half-close, as a real link would.
        ::shutdown(to_, SHUT_WR);
        return;
      }
      for (size_t off = 0; off < c.bytes.size();) {
        const ssize_t n = ::send(to_, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The far end is gone: stop reading the near end too.
          ::shutdown(from_, SHUT_RD);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  int from_, to_;
  steady_clock::duration delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  bool stop_ = false;
  std::thread reader_, writer_;
};

// A TCP proxy on 127.0.0.1 that forwards every connection to `targetPort`, delaying both
// directions by `delay`.
class DelayProxy {
 public:
  DelayProxy(uint16_t targetPort, steady_clock::duration delay)
      : targetPort_(targetPort), delay_(delay) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("proxy listen");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~DelayProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    ::close(listenFd_);
    // Waking the blocked reads and writes lets the pipe threads end.
    for (auto& l : links_) {
      ::shutdown(l->a, SHUT_RDWR);
      ::shutdown(l->b, SHUT_RDWR);
    }
    links_.clear();
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Link {
    int a, b;
    std::unique_ptr<DelayPipe> up, down;
    ~Link() {
      up.reset();
      down.reset();
      ::close(a);
      ::close(b);
    }
  };

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void acceptLoop() {
    for (;;) {
      const int in = ::accept(listenFd_, nullptr, nullptr);
      if (in < 0) {
        std::lock_guard lock(mu_);
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = loopback(targetPort_);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      noDelay(in);
      noDelay(out);
      auto l = std::make_unique<Link>();
      l->a = in;
      l->b = out;
      l->up = std::make_unique<DelayPipe>(in, out, delay_);
      l->down = std::make_unique<DelayPipe>(out, in, delay_);
      std::lock_guard lock(mu_);
      links_.push_back(std::move(l));
    }
  }

  uint16_t targetPort_;
  steady_clock::duration delay_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Link>> links_;
};

struct Run {
  double rate = 0;   // bytes per second
  double rttMs = 0;  // ping round trip through the proxy
};

// Both hosts use `mux`: the receiver's config decides how far windows grow. A zero delay
// connects the hosts directly, without the proxy.
Result<Run> measure(const yamux::Config& mux, steady_clock::duration delay, size_t total,
                    uint8_t seed) {
  HostConfig cfg;
  cfg.transports = [mux](const PrivateKey& identity) {
    return net::Transports{
        std::make_shared<net::TcpTransport>(identity, net::TcpTransportConfig{.yamux = mux})};
  };
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto server = Host::create(bench::seededKey(seed), cfg);
  if (!server) return fail(server.error());
  cfg.listenAddrs.clear();
  auto client = Host::create(bench::seededKey(seed + 1), cfg);
  if (!client) return fail(client.error());
  (*server)->setStreamHandler(bench::kSinkProtocol, bench::sink);

  const auto listenPort = (*server)->listenAddrs().at(0).valueOf(proto::kTcp);
  if (!listenPort) return fail(ErrorKind::kInternal, "server has no TCP port");
  Result<Run> out = fail(ErrorKind::kInternal, "not run");
  auto run = [&](const Multiaddr& via) {
    if (auto st = (*client)->connectSync((*server)->id(), {via}, {}, seconds(10)); !st) {
      out = fail(st.error());
    } else if (auto rtt = (*client)->pingSync((*server)->id(), seconds(10)); !rtt) {
      out = fail(rtt.error());
    } else {
      auto secs = boost::asio::co_spawn((*client)->executor(),
                                        bench::sendToSink(*client, (*server)->id(), total),
                                        boost::asio::use_future)
                      .get();
      if (!secs) {
        out = fail(secs.error());
      } else {
        out = Run{total / *secs, duration<double, std::milli>(*rtt).count()};
      }
    }
    (*client)->close();
    (*server)->close();
  };
  if (delay == steady_clock::duration::zero()) {
    run((*server)->listenAddrs().at(0));
  } else {
    // The hosts close before the proxy goes, so its links see an orderly end.
    DelayProxy proxy(static_cast<uint16_t>(std::stoul(*listenPort)), delay);
    run(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(proxy.port())));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const long delayMs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 25;
  const size_t fixedMib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 32;
  if (mib == 0 || fixedMib == 0 || delayMs <= 0) {
    std::fprintf(stderr, "usage: bench_window [MiB] [one-way delay ms] [MiB without tuning]\n");
    return 2;
  }
  const auto delay = milliseconds(delayMs);
  const double rtt = 2 * duration<double>(delay).count();

  yamux::Config tuned;
  yamux::Config fixed;
  fixed.maxWindow = fixed.initialWindow;

  auto a = measure(tuned, delay, mib << 20, 10);
  if (!a) {
    std::fprintf(stderr, "tuned transfer failed: %s\n", a.error().message().c_str());
    return 1;
  }
  auto b = measure(fixed, delay, fixedMib << 20, 20);
  if (!b) {
    std::fprintf(stderr, "fixed-window transfer failed: %s\n", b.error().message().c_str());
    return 1;
  }
  // What the stack does with no delay at all, to tell a window limit from a CPU limit.
  auto c = measure(tuned, steady_clock::duration::zero(), mib << 20, 30);
  if (!c) {
    std::fprintf(stderr, "direct transfer failed: %s\n", c.error().message().c_str());
    return 1;
  }
  const double cap = fixed.initialWindow / rtt;
  std::printf("link: loopback through a proxy delaying %ld ms each way (ping RTT %.1f ms)\n",
              delayMs, a->rttMs);
  std::printf("window/RTT cap (%u KiB / %.0f ms): %.1f MB/s\n", fixed.initialWindow / 1024,
              rtt * 1e3, cap / 1e6);
  std::printf("one stream, %zu MiB, auto-tuning (max window %u MiB): %.1f MB/s\n", mib,
              tuned.maxWindow >> 20, a->rate / 1e6);
  std::printf("one stream, %zu MiB, window fixed at %u KiB: %.1f MB/s\n", fixedMib,
              fixed.maxWindow / 1024, b->rate / 1e6);
  std::printf("one stream, %zu MiB, auto-tuning, direct loopback without the proxy: %.1f MB/s\n",
              mib, c->rate / 1e6);
  std::printf("ratio tuned/cap: %.1f (goal > 1); fixed/cap %.2f; tuned/direct %.2f\n",
              a->rate / cap, b->rate / cap, a->rate / c->rate);
  return 0;
}
