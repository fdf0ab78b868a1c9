// Two hosts of our stack in one process, talking over loopback TCP.
#include "p2p/host/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/dial_error.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

using testsupport::keyFromSeedByte;

std::shared_ptr<Host> makeHost(uint8_t seed) {
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::create(keyFromSeedByte(seed), cfg);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return *h;
}

Task<void> echoWith(StreamPtr s, size_t bufSize) {
  Bytes buf(bufSize);
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *r))) break;
  }
  (void)co_await s->closeWrite();
}

Task<void> echo(StreamPtr s) { return echoWith(std::move(s), 16 * 1024); }

class HostPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = makeHost(1);
    b_ = makeHost(2);
    b_->setStreamHandler("/echo/1.0.0", echo);
    // Reads larger than any one transport read.
    b_->setStreamHandler("/echo-big/1.0.0",
                         [](StreamPtr s) { return echoWith(std::move(s), 4 << 20); });
  }
  void TearDown() override {
    a_->close();
    b_->close();
  }
  Status connectAtoB() { return a_->connectSync(b_->id(), b_->listenAddrs(), {}, 10s); }
  std::shared_ptr<Host> a_, b_;
};

TEST_F(HostPair, BlockingEchoAndConnectionRecords) {
  ASSERT_TRUE(connectAtoB());
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kConnected);
  auto conns = a_->connectionsToPeer(b_->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].direction, Direction::kOutbound);
  EXPECT_FALSE(conns[0].limited);

  auto s = a_->newStreamSync(b_->id(), {"/nope/1.0.0", "/echo/1.0.0"}, {}, 10s);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->protocol(), "/echo/1.0.0");
  BlockingStream bs(*s);
  const Bytes payload = toBytes("hello over yamux");
  ASSERT_TRUE(bs.writeAll(payload));
  ASSERT_TRUE(bs.closeWrite());
  Bytes back(payload.size());
  ASSERT_TRUE(readFull(bs, back));
  EXPECT_EQ(back, payload);
  uint8_t extra;
  EXPECT_EQ(bs.readSome({&extra, 1}).value(), 0u);  // the echo ends with a FIN

  // Bytes of the stream reach the bandwidth counter on both sides.
  EXPECT_GE(a_->bandwidth().totals().totalOut, payload.size());
}

TEST_F(HostPair, UnsupportedProtocolAndReadDeadline) {
  ASSERT_TRUE(connectAtoB());
  // Waiting for the answer, the open fails; optimistically it succeeds and the refusal fails
  // the first read, after the request went out.
  StreamOptions full;
  full.negotiateFully = true;
  auto none = a_->newStreamSync(b_->id(), {"/nope/1.0.0"}, full, 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound)) << none.error().message();
  auto lazy = a_->newStreamSync(b_->id(), {"/nope/1.0.0"}, {}, 10s);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  BlockingStream refused(*lazy);
  ASSERT_TRUE(refused.writeAll(toBytes("request")));
  uint8_t one;
  for (int i = 0; i < 2; ++i) {  // and stays failed
    auto r = refused.readSome({&one, 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::kNotFound)) << r.error().message();
  }

  // A read that passes its deadline fails with a timeout and the stream stays usable.
  auto s = a_->newStreamSync(b_->id(), {"/echo/1.0.0"}, {}, 10s);
  ASSERT_TRUE(s.has_value());
  BlockingStream bs(*s);
  bs.setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  uint8_t b;
  auto r = bs.readSome({&b, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  bs.setReadDeadline({});
  ASSERT_TRUE(bs.writeAll(toBytes("x")));
  EXPECT_EQ(bs.readSome({&b, 1}).value(), 1u);
  EXPECT_EQ(b, 'x');
}

// Several buffers written in one trip arrive as their concatenation, through the echo and
// back, whatever their sizes (empty, small, larger than a window).
TEST_F(HostPair, GatheredBlockingWriteArrivesWhole) {
  ASSERT_TRUE(connectAtoB());
  auto s = a_->newStreamSync(b_->id(), {"/echo/1.0.0"}, {}, 10s);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  BlockingStream bs(*s);
  Bytes big(600 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const Bytes head = toBytes("head:"), tail = toBytes(":tail");
  const BytesView parts[] = {head, BytesView(), big, tail};
  Bytes expected;
  for (const BytesView& p : parts) expected.insert(expected.end(), p.begin(), p.end());

  // The echo answers while we write, so the reader runs alongside.
  Bytes back(expected.size());
  std::thread reader([&] { EXPECT_TRUE(readFull(bs, back)); });
  ASSERT_TRUE(bs.writeAllGather(parts));
  ASSERT_TRUE(bs.closeWrite());
  reader.join();
  EXPECT_TRUE(back == expected);
  uint8_t extra;
  EXPECT_EQ(bs.readSome({&extra, 1}).value(), 0u);
}

// Reads into buffers larger than what has arrived return without waiting for the rest of
// the buffer: an exchange whose last bytes end a burst completes (the deadline only guards
// against a hang), and the bytes come back in order, whatever the size of the burst.
TEST_F(HostPair, LargeReadBuffersReturnWhatArrived) {
  ASSERT_TRUE(connectAtoB());
  for (const size_t size : {size_t{100}, size_t{64} << 10, size_t{300} << 10, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto s = a_->newStreamSync(b_->id(), {"/echo-big/1.0.0"}, {}, 10s);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    BlockingStream bs(*s);
    Bytes out(size);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    bs.setReadDeadline(std::chrono::steady_clock::now() + 20s);
    Bytes back(size);
    std::thread reader([&] { EXPECT_TRUE(readFull(bs, back)); });
    ASSERT_TRUE(bs.writeAll(out));  // no end of stream: only the bytes let the echo answer
    reader.join();
    EXPECT_TRUE(back == out);
  }
}

TEST_F(HostPair, IdentifyAndPing) {
  ASSERT_TRUE(connectAtoB());
  auto rtt = a_->pingSync(b_->id(), 10s);
  ASSERT_TRUE(rtt.has_value()) << rtt.error().message();
  // Identify runs in the background after the connection opens.
  for (int i = 0; i < 100 && !a_->peerStore().supports(b_->id(), "/echo/1.0.0"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), "/echo/1.0.0"));
  EXPECT_EQ(a_->peerStore().agent(b_->id()), HostConfig{}.agentVersion);
  EXPECT_GT(a_->peerStore().latency(b_->id()).count(), 0);
  // A handler added later reaches the peer through identify push.
  b_->setStreamHandler("/late/1.0.0", echo);
  for (int i = 0; i < 100 && !a_->peerStore().supports(b_->id(), "/late/1.0.0"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), "/late/1.0.0"));
}

struct RecordingGater : ConnectionGater {
  std::atomic<bool> refuseSecured{false};
  std::atomic<int> accepts{0};
  bool interceptAccept(const Multiaddr&, const Multiaddr&) override {
    ++accepts;
    return true;
  }
  bool interceptSecured(Direction, const PeerId&, const Multiaddr&, const Multiaddr&) override {
    return !refuseSecured;
  }
};

TEST_F(HostPair, GaterRefusalClosesBeforeAnyStream) {
  auto gater = std::make_shared<RecordingGater>();
  gater->refuseSecured = true;
  b_->setGater(gater);
  auto st = connectAtoB();
  // The dialer may finish its handshake before the refusal arrives; either way no stream
  // gets through and the listener keeps no connection.
  if (st) {
    auto s = a_->newStreamSync(b_->id(), {"/echo/1.0.0"}, {}, 5s);
    if (s) {  // opened optimistically before the close arrived: its first read fails
      BlockingStream bs(*s);
      uint8_t b;
      EXPECT_FALSE(bs.readSome({&b, 1}).has_value());
    }
  }
  EXPECT_GE(gater->accepts.load(), 1);
  EXPECT_TRUE(b_->connections().empty());
}

TEST_F(HostPair, NotifieesSeeOpenAndClose) {
  std::atomic<int> opened{0}, closed{0};
  b_->addNotifiee(
      {[&](const ConnectionInfo&) { ++opened; }, [&](const ConnectionInfo&) { ++closed; }});
  ASSERT_TRUE(connectAtoB());
  for (int i = 0; i < 100 && opened == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened.load(), 1);
  a_->closePeer(b_->id());
  for (int i = 0; i < 200 && closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kNotConnected);
}

TEST(Host, DialFailureCarriesPerAddressErrorsAndBacksOff) {
  auto a = makeHost(3);
  const PeerId ghost = PeerId::fromPublicKey(keyFromSeedByte(9).publicKey());
  // A port nobody listens on (the listener is closed right away).
  auto probe = makeHost(4);
  const auto deadAddr = probe->listenAddrs()[0];
  probe->close();
  auto st = a->connectSync(ghost, {deadAddr}, {}, 10s);
  ASSERT_FALSE(st.has_value());
  const auto* detail = dialErrorDetail(st.error());
  ASSERT_NE(detail, nullptr) << st.error().message();
  ASSERT_EQ(detail->addrErrors.size(), 1u);
  EXPECT_NE(detail->addrErrors[0].cause.find("refused"), std::string::npos);
  // The same address is now in backoff until cleared.
  auto again = a->connectSync(ghost, {deadAddr}, {}, 10s);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("dial backoff"), std::string::npos);
  a->clearDialBackoff(ghost);
  auto third = a->connectSync(ghost, {deadAddr}, {}, 10s);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message().find("dial backoff"), std::string::npos);
  a->close();
}

TEST(Host, WrongPeerIdIsRefused) {
  auto a = makeHost(5);
  auto b = makeHost(6);
  const PeerId notB = PeerId::fromPublicKey(keyFromSeedByte(7).publicKey());
  auto st = a->connectSync(notB, b->listenAddrs(), {}, 10s);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(a->connections().empty());
  a->close();
  b->close();
}

}  // namespace
}  // namespace p2p
