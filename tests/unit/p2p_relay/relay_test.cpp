// Three hosts of our stack over loopback: a relay serving the hop protocol, a host that
// reserves with it and a host that reaches that one through it.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/host.hpp"
#include "p2p/relay/auto_relay.hpp"
#include "p2p/relay/hop_server.hpp"
#include "p2p/relay/relay_transport.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::circuit {
namespace {

using namespace std::chrono_literals;
using testsupport::keyFromSeedByte;

// The transport is kept beside the host because it is made first, inside the transport factory,
// and has to be bound to the host afterwards.
struct Node {
  std::shared_ptr<Host> host;
  std::shared_ptr<RelayTransport> relay;
};

Node makeNode(uint8_t seed, bool circuitListener) {
  Node n;
  HostConfig cfg;
  // Port 0 lets the system pick a free port, so several nodes can run side by side; the real
  // address is read back with listenAddrs().
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.watchInterfaces = false;
  // The factory fills n.relay through a reference to the local n. It has to run inside
  // Host::create, since n.relay is used right after that call.
  cfg.transports = [&n](const PrivateKey& key) {
    auto t = net::defaultTransports(key);
    n.relay = std::make_shared<RelayTransport>(key);
    t.push_back(n.relay);
    return t;
  };
  auto h = Host::create(keyFromSeedByte(seed), cfg);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  n.host = *h;
  // The transport was built from the key alone and learns its host here. This comes before the
  // /p2p-circuit listen, which needs the relay transport.
  n.relay->bind(n.host);
  if (circuitListener) EXPECT_TRUE(n.host->listen({*Multiaddr::parse("/p2p-circuit")}));
  return n;
}

Task<void> echo(StreamPtr s) {
  Bytes buf(16 * 1024);
  for (;;) {
    // A result of 0 is the end of the peer's writes. It ends the loop just as an error does, and
    // then our own write side is closed so that the peer sees the end too.
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *r))) break;
  }
  (void)co_await s->closeWrite();
}

// Echoes `n` bytes; false when the stream broke on the way.
bool echoBytes(Host& h, const PeerId& to, size_t n) {
  StreamOptions opts;
  // Lets the stream use a connection marked limited; LimitedCircuitCarriesSmallStreamsOnly shows
  // that opening one without this fails with kLimited.
  opts.allowLimited = true;
  opts.reason = "test";
  auto s = h.newStreamSync(to, {"/echo/1.0.0"}, opts, 10s);
  if (!s) return false;
  BlockingStream bs(*s);
  Bytes payload(n, 0x5a);
  // Writing gets its own thread because the echo comes back while the payload is still going out.
  // On a single thread, a payload larger than the buffers on the way could leave both ends waiting
  // to write.
  std::thread writer([&] {
    if (bs.writeAll(payload)) (void)bs.closeWrite();
  });
  Bytes back(n);
  const bool ok = static_cast<bool>(readFull(bs, back));
  // Closing the stream wakes a writer that is still blocked on the broken circuit; otherwise the
  // join below might not return.
  if (!ok) bs.close();
  writer.join();
  return ok && back == payload;
}

class Relayed : public ::testing::Test {
 protected:
  // The order matters: the relay must serve the hop protocol before A reserves with it, and A has
  // its echo handler before anyone can reach it. B only dials and gets no circuit listener.
  void start(HopConfig hop) {
    relay_ = makeNode(1, false);
    hop_ = HopServer::start(relay_.host, hop);
    a_ = makeNode(2, true);
    b_ = makeNode(3, false);
    a_.host->setStreamHandler("/echo/1.0.0", echo);
    const RelayCandidate c{relay_.host->id(), relay_.host->listenAddrs()};
    AutoRelayConfig cfg;
    // Reserve at once instead of waiting for the usual delay after start.
    cfg.bootDelay = 0s;
    auto_ = AutoRelay::start(
        a_.host, [c](size_t) { return std::vector<RelayCandidate>{c}; }, cfg);
    // The reservation is made in the background, so poll for up to 5 seconds (100 times 50 ms)
    // until A has a circuit address.
    for (int i = 0; i < 100 && auto_->circuitAddrs().empty(); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(auto_->circuitAddrs().empty());
  }
  // Stops AutoRelay before the host it works on is closed, and closes the relay last. The null
  // checks cover a test that ended before start() had made every node.
  void TearDown() override {
    if (auto_) auto_->stop();
    for (auto* n : {&b_, &a_, &relay_}) {
      if (n->host) n->host->close();
    }
  }
  // The reserved address ends at the circuit part, so A's id is added to name the peer to reach.
  // Needs at least one circuit address, which start() has waited for.
  Multiaddr circuitToA() const { return auto_->circuitAddrs()[0].withPeerId(a_.host->id()); }

  Node relay_, a_, b_;
  std::shared_ptr<HopServer> hop_;
  std::shared_ptr<AutoRelay> auto_;
};

TEST_F(Relayed, LimitedCircuitCarriesSmallStreamsOnly) {
  start(HopConfig{});
  EXPECT_EQ(hop_->reservations(), 1u);
  // The circuit address is advertised with the others.
  bool advertised = false;
  for (const auto& a : a_.host->addrs()) advertised = advertised || a.isCircuit();
  EXPECT_TRUE(advertised);

  ASSERT_TRUE(b_.host->connectSync(a_.host->id(), {circuitToA()}, {}, 10s));
  auto conns = b_.host->connectionsToPeer(a_.host->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].limited);
  EXPECT_TRUE(conns[0].remote.isCircuit());
  EXPECT_EQ(b_.host->connectedness(a_.host->id()), Connectedness::kLimited);
  // The dial can return on B before A has registered the inbound side, so allow A up to a second
  // (50 times 20 ms).
  for (int i = 0; i < 50 && a_.host->connectionsToPeer(b_.host->id()).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto back = a_.host->connectionsToPeer(b_.host->id());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].limited);
  EXPECT_EQ(back[0].direction, Direction::kInbound);

  EXPECT_TRUE(echoBytes(*b_.host, a_.host->id(), 1000));
  // Without permission a stream does not ride a limited connection.
  auto s = b_.host->newStreamSync(a_.host->id(), {"/echo/1.0.0"}, {}, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::kLimited));
  // A direct dial skips the circuit address and uses what identify told of A.
  DialOptions direct;
  direct.forceDirect = true;
  EXPECT_TRUE(b_.host->connectSync(a_.host->id(), {circuitToA()}, direct, 5s));
  // The direct connection lifts the state from kLimited to kConnected for the same peer.
  EXPECT_EQ(b_.host->connectedness(a_.host->id()), Connectedness::kConnected);
}

TEST_F(Relayed, DataLimitEndsTheCircuit) {
  HopConfig hop;
  // The limit of 64 KiB is a quarter of the 256 KiB echoed below, so the circuit must break in the
  // middle of the transfer.
  hop.dataBytes = 64 * 1024;
  start(hop);
  ASSERT_TRUE(b_.host->connectSync(a_.host->id(), {circuitToA()}, {}, 10s));
  EXPECT_FALSE(echoBytes(*b_.host, a_.host->id(), 256 * 1024));
  // The broken stream is noticed first; the connection itself may take a little longer to go, so
  // wait up to 2 seconds.
  for (int i = 0; i < 100 && !b_.host->connectionsToPeer(a_.host->id()).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(b_.host->connectionsToPeer(a_.host->id()).empty());
}

TEST_F(Relayed, TimeLimitEndsTheCircuitAndUnlimitedIsNotLimited) {
  HopConfig hop;
  hop.durationSeconds = 1;
  // Zero means no data limit. The duration alone is still enough for the connection to count as
  // limited, which is checked before the time runs out.
  hop.dataBytes = 0;
  start(hop);
  ASSERT_TRUE(b_.host->connectSync(a_.host->id(), {circuitToA()}, {}, 10s));
  EXPECT_TRUE(b_.host->connectionsToPeer(a_.host->id())[0].limited);
  // Half a second more than the limit of 1 second, to leave room for the relay to cut the circuit
  // and for B to notice.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(b_.host->connectionsToPeer(a_.host->id()).empty());
}

TEST_F(Relayed, UnlimitedRelayGivesAnUnlimitedConnection) {
  HopConfig hop;
  // With both limits at zero the relay grants an unlimited circuit, and 512 KiB pass each way.
  hop.durationSeconds = 0;
  hop.dataBytes = 0;
  start(hop);
  ASSERT_TRUE(b_.host->connectSync(a_.host->id(), {circuitToA()}, {}, 10s));
  EXPECT_FALSE(b_.host->connectionsToPeer(a_.host->id())[0].limited);
  EXPECT_TRUE(echoBytes(*b_.host, a_.host->id(), 512 * 1024));
}

TEST_F(Relayed, NoReservationNoCircuit) {
  start(HopConfig{});
  // The relay itself holds no reservation for B.
  const Multiaddr toB = relay_.host->listenAddrs()[0]
                            .withPeerId(relay_.host->id())
                            .encapsulate(*Multiaddr::parse("/p2p-circuit"))
                            .withPeerId(b_.host->id());
  // The address reads relay address, relay id, /p2p-circuit, B's id. The relay can be reached, so
  // the dial gets as far as asking for B and is refused there.
  auto st = a_.host->connectSync(b_.host->id(), {toB}, {}, 10s);
  ASSERT_FALSE(st);
  // The relay's status must show up in the dialer's error, so that a missing reservation can be
  // told from an unreachable relay.
  EXPECT_NE(st.error().message().find("NO_RESERVATION"), std::string::npos) << st.error().message();
}

TEST_F(Relayed, AReservationOverANewerConnectionRetiresTheOlderOnes) {
  start(HopConfig{});
  // A after a move: the same identity reserves over a fresh connection while the relay
  // still holds the old one, which nothing has told it is dead.
  auto_->stop();
  // With the handler gone from the old host, a successful echo at the end can only have come from
  // the moved one.
  a_.host->removeStreamHandler("/echo/1.0.0");
  // Seed 2 again gives the same key and so the same peer id as a_, on a new host with its own
  // connections.
  Node moved = makeNode(2, true);
  moved.host->setStreamHandler("/echo/1.0.0", echo);
  const RelayCandidate c{relay_.host->id(), relay_.host->listenAddrs()};
  AutoRelayConfig cfg;
  cfg.bootDelay = 0s;
  auto again = AutoRelay::start(
      moved.host, [c](size_t) { return std::vector<RelayCandidate>{c}; }, cfg);
  for (int i = 0; i < 100 && again->circuitAddrs().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(again->circuitAddrs().empty());
  // Nothing here closes the old connection: it has to disappear because the relay accepted the
  // newer reservation. Wait up to 2 seconds for a_ to see that.
  for (int i = 0; i < 100 && !a_.host->connectionsToPeer(relay_.host->id()).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_.host->connectionsToPeer(relay_.host->id()).empty());
  // A circuit now reaches the moved host, the only one that echoes.
  const Multiaddr circuit = again->circuitAddrs()[0].withPeerId(a_.host->id());
  ASSERT_TRUE(b_.host->connectSync(a_.host->id(), {circuit}, {}, 10s));
  EXPECT_TRUE(echoBytes(*b_.host, a_.host->id(), 1000));
  // TearDown knows only the fixture's own nodes, so these two are stopped here, AutoRelay before
  // its host.
  again->stop();
  moved.host->close();
}

}  // namespace
}  // namespace p2p::circuit
