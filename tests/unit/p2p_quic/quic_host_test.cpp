// Two hosts of our stack in one process, talking over QUIC on loopback: everything above the
// transport (negotiation per stream, identify, ping, the blocking facade) runs unchanged on
// QUIC streams.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/host.hpp"
#include "p2p/net/quic_endpoint.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::keyFromSeedByte;

std::shared_ptr<Host> makeHost(uint8_t seed, const char* listen) {
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse(listen)};
  auto h = Host::create(keyFromSeedByte(seed), cfg);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return h ? *h : nullptr;
}

Task<void> echo(StreamPtr s) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *r))) co_return;
  }
  (void)co_await s->closeWrite();
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 10));
  return b;
}

// Writes `out` and ends it, reading the echo alongside; the echo must end with a FIN.
void expectEcho(BlockingStream& bs, const Bytes& out) {
  Bytes back(out.size());
  std::thread reader([&] { EXPECT_TRUE(readFull(bs, back)); });
  EXPECT_TRUE(bs.writeAll(out));
  EXPECT_TRUE(bs.closeWrite());
  reader.join();
  EXPECT_TRUE(back == out);
  uint8_t extra;
  auto end = bs.readSome({&extra, 1});
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

class QuicHosts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    a_ = makeHost(1, GetParam());
    b_ = makeHost(2, GetParam());
    ASSERT_TRUE(a_ && b_);
    b_->setStreamHandler("/echo/1.0.0", echo);
    ASSERT_TRUE(a_->connectSync(b_->id(), b_->listenAddrs(), {}, 10s));
  }
  void TearDown() override {
    if (a_) a_->close();
    if (b_) b_->close();
  }
  Result<StreamPtr> open(const std::string& protocol) {
    return a_->newStreamSync(b_->id(), {protocol}, {}, 10s);
  }
  std::shared_ptr<Host> a_, b_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, QuicHosts,
                         ::testing::Values("/ip4/127.0.0.1/udp/0/quic-v1",
                                           "/ip6/::1/udp/0/quic-v1"));

TEST_P(QuicHosts, EchoOfEverySizeIdentifyAndPing) {
  auto conns = a_->connectionsToPeer(b_->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].remote.has(proto::kQuicV1)) << conns[0].remote.toString();
  for (const size_t size : {size_t{0}, size_t{1}, size_t{6} << 20}) {
    SCOPED_TRACE(size);
    auto s = open("/echo/1.0.0");
    ASSERT_TRUE(s) << s.error().message();
    BlockingStream bs(*s);
    expectEcho(bs, pattern(size));
  }
  auto rtt = a_->pingSync(b_->id(), 10s);
  ASSERT_TRUE(rtt) << rtt.error().message();
  for (int i = 0; i < 100 && !a_->peerStore().supports(b_->id(), "/echo/1.0.0"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), "/echo/1.0.0"));
  EXPECT_GE(a_->bandwidth().totals().totalOut, size_t{6} << 20);
}

TEST_P(QuicHosts, TwoHundredConcurrentStreams) {
  constexpr int kStreams = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto s = open("/echo/1.0.0");
      if (!s) {
        ADD_FAILURE() << s.error().message();
        return;
      }
      BlockingStream bs(*s);
      bs.setDeadline(std::chrono::steady_clock::now() + 30s);
      const Bytes out = pattern(20000 + static_cast<size_t>(i) * 97);
      Bytes back(out.size());
      if (bs.writeAll(out) && bs.closeWrite() && readFull(bs, back) && back == out) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kStreams);
}

TEST_P(QuicHosts, BytesReadAfterTheStreamEndedGiveTheConnectionWindowBack) {
  // Each stream gets 200 KB and an end; together they are more than the connection's first
  // window (1 MiB). Each is read only after it ended on the transport's side (everything
  // received, our end acknowledged), which must still free the window for the rest.
  b_->setStreamHandler("/give/1.0.0", [](StreamPtr s) -> Task<void> {
    (void)co_await s->write(pattern(200000));
    (void)co_await s->closeWrite();
  });
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto s = open("/give/1.0.0");
    ASSERT_TRUE(s) << s.error().message();
    BlockingStream bs(*s);
    ASSERT_TRUE(bs.closeWrite());
    std::this_thread::sleep_for(50ms);
    bs.setReadDeadline(std::chrono::steady_clock::now() + 10s);
    Bytes got(200000);
    ASSERT_TRUE(readFull(bs, got));
    EXPECT_TRUE(got == pattern(200000));
  }
}

TEST_P(QuicHosts, ReadsThatTimeOutWhileDataArrivesLoseNothing) {
  // Bytes may land in a waiting reader's buffer just before its deadline cancels the read;
  // the next read must return them. Deadlines this short end many reads with data already
  // on the way.
  constexpr size_t kSize = 4 << 20;
  b_->setStreamHandler("/give/1.0.0", [](StreamPtr s) -> Task<void> {
    const Bytes out = pattern(kSize);
    for (size_t off = 0; off < out.size(); off += 3001) {
      const size_t n = std::min<size_t>(3001, out.size() - off);
      if (!co_await s->write(BytesView(out.data() + off, n))) co_return;
    }
    (void)co_await s->closeWrite();
  });
  auto s = open("/give/1.0.0");
  ASSERT_TRUE(s) << s.error().message();
  BlockingStream bs(*s);
  ASSERT_TRUE(bs.closeWrite());
  Bytes got;
  Bytes buf(100000);
  int timeouts = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < giveUp) {
    bs.setReadDeadline(std::chrono::steady_clock::now() + 50us);
    auto r = bs.readSome(buf);
    if (!r) {
      ASSERT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
      ++timeouts;
      continue;
    }
    if (*r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_GT(timeouts, 0);
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == pattern(kSize));
}

TEST_P(QuicHosts, HalfCloseLetsTheAnswerFollowTheEnd) {
  // Answers with the byte count once the request has ended.
  b_->setStreamHandler("/count/1.0.0", [](StreamPtr s) -> Task<void> {
    Bytes buf(65536);
    size_t total = 0;
    for (;;) {
      auto r = co_await s->readSome(buf);
      if (!r) co_return;
      if (*r == 0) break;
      total += *r;
    }
    const std::string answer = std::to_string(total);
    (void)co_await s->write(asBytes(answer));
    (void)co_await s->closeWrite();
  });
  auto s = open("/count/1.0.0");
  ASSERT_TRUE(s) << s.error().message();
  BlockingStream bs(*s);
  ASSERT_TRUE(bs.writeAll(pattern(300000)));
  ASSERT_TRUE(bs.closeWrite());
  EXPECT_FALSE(bs.writeAll(toBytes("late")));
  Bytes answer(6);
  ASSERT_TRUE(readFull(bs, answer));
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "300000");
  uint8_t extra;
  EXPECT_EQ(bs.readSome({&extra, 1}).value(), 0u);
}

TEST_P(QuicHosts, ResetReachesTheOtherSideEitherWay) {
  // The handler resets after its first read, or reports how its read ended.
  std::promise<Status> handlerRead;
  b_->setStreamHandler("/reset-me/1.0.0", [](StreamPtr s) -> Task<void> {
    uint8_t b;
    (void)co_await s->readSome({&b, 1});
    s->close();
  });
  b_->setStreamHandler("/read-to-end/1.0.0", [&handlerRead](StreamPtr s) -> Task<void> {
    Bytes buf(1024);
    for (;;) {
      auto r = co_await s->readSome(buf);
      if (!r) {
        handlerRead.set_value(fail(r.error()));
        co_return;
      }
      if (*r == 0) {
        handlerRead.set_value(Status{});
        co_return;
      }
    }
  });

  auto s = open("/reset-me/1.0.0");
  ASSERT_TRUE(s) << s.error().message();
  BlockingStream bs(*s);
  ASSERT_TRUE(bs.writeAll(toBytes("x")));
  bs.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  uint8_t b;
  auto r = bs.readSome({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrorKind::kTimeout)) << r.error().message();

  auto t = open("/read-to-end/1.0.0");
  ASSERT_TRUE(t) << t.error().message();
  BlockingStream bt(*t);
  ASSERT_TRUE(bt.writeAll(toBytes("some bytes")));
  bt.reset();
  auto fut = handlerRead.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());  // a reset, not an end of stream

  // The connection goes on.
  auto u = open("/echo/1.0.0");
  ASSERT_TRUE(u) << u.error().message();
  BlockingStream bu(*u);
  expectEcho(bu, pattern(1000));
}

TEST_P(QuicHosts, RemoteClosingMidTransferFailsTheReader) {
  b_->setStreamHandler("/firehose/1.0.0", [](StreamPtr s) -> Task<void> {
    const Bytes chunk = pattern(65536);
    while (co_await s->write(chunk)) {
    }
  });
  auto s = open("/firehose/1.0.0");
  ASSERT_TRUE(s) << s.error().message();
  BlockingStream bs(*s);
  Bytes buf(1 << 20);
  ASSERT_TRUE(readFull(bs, buf));
  b_->closePeer(a_->id());
  bs.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  Result<size_t> r = size_t{1};
  while (r && *r > 0) r = bs.readSome(buf);
  ASSERT_FALSE(r);  // not a clean end: the transfer was cut
  EXPECT_FALSE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
  for (int i = 0; i < 100 && !a_->connectionsToPeer(b_->id()).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_->connectionsToPeer(b_->id()).empty());
}

// A UDP socket on loopback that answers nothing; a thread notes when each long-header
// datagram (a QUIC Initial) arrives.
class SilentPeer {
 public:
  SilentPeer() : sock_(ioc_, net::Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    timeval tv{0, 50000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_) {
        // Not asio's receive, which waits without the socket's timeout.
        const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
        if (n <= 0 || (buf[0] & 0x80) == 0) continue;
        std::lock_guard lock(mu_);
        longAt_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    reader_.join();
  }
  Multiaddr addr() const { return net::quicMultiaddrOf(sock_.local_endpoint()); }
  std::vector<std::chrono::steady_clock::time_point> longAt() const {
    std::lock_guard lock(mu_);
    return longAt_;
  }

 private:
  asio::io_context ioc_;
  net::Udp::socket sock_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> longAt_;
  std::thread reader_;
};

// The client's QUIC punch to two addresses: the peer's listener answers, the other address
// never does. The first connection wins and the losing dial is cancelled at once (it closes
// its connection instead of sending its Initial again at the probe timeout, a second on).
// Then the host closes while a dial to the silent address is still in its handshake.
TEST(QuicHostPunch, TheLosingDialEndsAndAHostClosesWithADialPending) {
  auto a = makeHost(1, "/ip4/127.0.0.1/udp/0/quic-v1");
  auto b = makeHost(2, "/ip4/127.0.0.1/udp/0/quic-v1");
  ASSERT_TRUE(a && b);
  SilentPeer silent;
  std::vector<Multiaddr> addrs = {silent.addr(), b->listenAddrs().at(0)};
  auto punched =
      asio::co_spawn(a->executor(), a->punchConnect(b->id(), addrs, true), asio::use_future);
  ASSERT_EQ(punched.wait_for(10s), std::future_status::ready);
  auto info = punched.get();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->remote.has(proto::kQuicV1));
  std::this_thread::sleep_for(900ms);
  auto seen = silent.longAt();
  ASSERT_GE(seen.size(), 2u) << "no CONNECTION_CLOSE from the cancelled dial";
  EXPECT_LT(seen[1] - seen[0], 800ms);
  EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
  auto rtt = a->pingSync(b->id(), 10s);
  EXPECT_TRUE(rtt) << rtt.error().message();

  auto pending =
      asio::co_spawn(a->executor(), a->connect(testsupport::peerFromSeedByte(3), {silent.addr()}),
                     asio::use_future);
  std::this_thread::sleep_for(50ms);
  a->close();
  EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
  b->close();
}

}  // namespace
}  // namespace p2p
