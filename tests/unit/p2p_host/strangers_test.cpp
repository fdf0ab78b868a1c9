// Hostile peers at the host: strangers (peers the gater does not trust) share a bounded
// number of inbound connections and handler threads, idle ones make way, and trusted peers
// are served throughout. Real hosts over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/host.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::keyFromSeedByte;

struct TrustSet : ConnectionGater {
  std::mutex mu;
  std::set<PeerId> peers;
  bool trusted(const PeerId& p) override {
    std::lock_guard lock(mu);
    return peers.count(p) > 0;
  }
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Writes one byte and waits for the other side to close, so that the byte is not lost in a
// reset when the handler returns.
void answer(const StreamPtr& s) {
  BlockingStream io(s);
  io.setDeadline(std::chrono::steady_clock::now() + 10s);
  (void)io.writeAll(asBytes(std::string_view("k")));
  (void)io.closeWrite();
  std::array<uint8_t, 16> sink{};
  for (auto n = io.readSome(sink); n && *n > 0; n = io.readSome(sink)) {
  }
}

// A listening host with a trust gater, and dialling peers made on demand.
struct Server {
  std::shared_ptr<Host> host;
  std::shared_ptr<TrustSet> gater = std::make_shared<TrustSet>();
  std::vector<std::shared_ptr<Host>> peers;

  explicit Server(HostConfig cfg) {
    cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    cfg.watchInterfaces = false;
    host = *Host::create(keyFromSeedByte(100), cfg);
    host->setGater(gater);
  }
  ~Server() {
    for (auto& p : peers) p->close();
    host->close();
  }
  Host& peer(bool trusted) {
    HostConfig cfg;
    cfg.watchInterfaces = false;
    peers.push_back(*Host::create(keyFromSeedByte(static_cast<uint8_t>(peers.size() + 1)), cfg));
    if (trusted) {
      std::lock_guard lock(gater->mu);
      gater->peers.insert(peers.back()->id());
    }
    return *peers.back();
  }
  // Dials and answers whether the server kept the connection.
  bool admits(Host& p) {
    (void)p.connectSync(host->id(), host->listenAddrs(), {}, 5s);
    // The dialer may finish its handshake before the refusal reaches it.
    std::this_thread::sleep_for(100ms);
    return !host->connectionsToPeer(p.id()).empty();
  }
  bool holds(Host& p) { return !host->connectionsToPeer(p.id()).empty(); }
};

// A TCP connection to the host's listener that never sends a byte.
int silentConnection(Host& to) {
  const auto addr = to.listenAddrs()[0];
  const auto comps = addr.components();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>((comps[1].value[0] << 8) | comps[1].value[1]));
  std::memcpy(&sa.sin_addr, comps[0].value.data(), 4);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(Strangers, SilentConnectionsMakeWayForANewcomerFromTheirAddress) {
  HostConfig cfg;
  cfg.limits.transientPerSource = 3;
  Server srv(cfg);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(silentConnection(*srv.host));
  ASSERT_TRUE(waitUntil([&] { return srv.host->resources().total().transient == 3; }));
  // Long before the handshake timeout lets the silent ones go.
  Host& paired = srv.peer(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.admits(paired));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_LE(srv.host->resources().total().transient, 3u);
  for (int fd : silent) ::close(fd);
}

TEST(Strangers, ShareIsCappedPerSourceAndTrustedPeersAlwaysGetIn) {
  HostConfig cfg;
  cfg.limits.untrustedPerSource = 2;
  cfg.untrustedIdleGrace = std::chrono::hours(1);  // nobody is idle long enough to go
  Server srv(cfg);
  Host& s1 = srv.peer(false);
  Host& s2 = srv.peer(false);
  Host& s3 = srv.peer(false);
  Host& paired = srv.peer(true);
  EXPECT_TRUE(srv.admits(s1));
  EXPECT_TRUE(srv.admits(s2));
  EXPECT_FALSE(srv.admits(s3)) << "a third stranger from the same address";
  EXPECT_TRUE(srv.admits(paired));
  EXPECT_EQ(srv.host->resources().total().untrusted, 2u);

  // When strangers are no longer wanted they go, and the trusted peer stays.
  srv.host->closeUntrusted();
  EXPECT_TRUE(waitUntil([&] { return !srv.holds(s1) && !srv.holds(s2); }));
  EXPECT_TRUE(srv.holds(paired));
  EXPECT_TRUE(waitUntil([&] { return srv.host->resources().total().untrusted == 0; }));
}

TEST(Strangers, FullShareClosesTheStrangerIdleLongest) {
  HostConfig cfg;
  cfg.limits.untrustedPerSource = 2;
  cfg.untrustedIdleGrace = 0s;
  Server srv(cfg);
  std::atomic<bool> release{false};
  srv.host->setBlockingStreamHandler("/hold/1", [&](StreamPtr s) {
    while (!release) std::this_thread::sleep_for(5ms);
    answer(s);
  });
  Host& busy = srv.peer(false);
  Host& idle = srv.peer(false);
  Host& newcomer = srv.peer(false);
  ASSERT_TRUE(srv.admits(busy));
  auto held = busy.newStreamSync(srv.host->id(), {"/hold/1"}, {}, 5s);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(srv.admits(idle));
  // Identify has finished on both by now; only `busy` carries a stream.
  ASSERT_TRUE(waitUntil([&] {
    auto c = srv.host->connectionsToPeer(idle.id());
    return !c.empty();
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(srv.admits(newcomer));
  EXPECT_TRUE(waitUntil([&] { return !srv.holds(idle); })) << "the idle stranger made way";
  EXPECT_TRUE(srv.holds(busy)) << "a stranger with a stream open keeps its place";
  release = true;
}

TEST(Strangers, HandlerThreadsAreBoundedAndWaitingStreamsAreServedLater) {
  HostConfig cfg;
  cfg.handlerThreads = {.total = 16, .perPeer = 8, .untrusted = 2};
  Server srv(cfg);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0};
  srv.host->setBlockingStreamHandler("/hold/1", [&](StreamPtr s) {
    const int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    --running;
    answer(s);
  });

  struct Opened {
    Host* from;
    StreamPtr s;
  };
  std::vector<Opened> opened;
  auto open = [&](Host& from, int n) {
    for (int i = 0; i < n; ++i) {
      auto s = from.newStreamSync(srv.host->id(), {"/hold/1"}, {}, 5s);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      opened.push_back({&from, *s});
    }
  };
  Host& s1 = srv.peer(false);
  Host& s2 = srv.peer(false);
  Host& s3 = srv.peer(false);
  Host& paired = srv.peer(true);
  for (Host* h : {&s1, &s2, &s3, &paired}) ASSERT_TRUE(srv.admits(*h));
  open(s1, 4);  // one thread at a time for one stranger on one protocol
  open(s2, 2);
  open(s3, 1);  // the strangers' two threads are taken: it waits
  ASSERT_TRUE(waitUntil([&] { return running == 2; }));
  open(paired, 3);  // the paired peer is served at once all the same
  EXPECT_TRUE(waitUntil([&] { return running == 5; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.load(), 5);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Every stream that waited is served in its turn.
  for (auto& o : opened) {
    BlockingStream io(o.s);
    io.setReadDeadline(std::chrono::steady_clock::now() + 8s);
    std::array<uint8_t, 1> b{};
    auto n = io.readSome(b);
    EXPECT_TRUE(n && *n == 1) << (n ? "end of stream" : n.error().message());
    (void)io.closeWrite();
  }
  EXPECT_EQ(most.load(), 5);
}

}  // namespace
}  // namespace p2p
