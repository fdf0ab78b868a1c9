// The TCP transport's say points: the dialer's expected peer and each side's admission, which
// sees the authenticated peer and the connection's addresses before any muxer byte is sent,
// and whose refusal ends the connection on both sides.
#include "p2p/net/tcp_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

// Records what it was shown; refuses when told to.
class RecordingAdmission final : public Admission {
 public:
  explicit RecordingAdmission(bool refuse) : refuse_(refuse) {}

  Status secured(const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) override {
    ++calls;
    this->peer = peer;
    this->local = local;
    this->remote = remote;
    if (refuse_) return fail(ErrorKind::kPermissionDenied, "refused by the test");
    return {};
  }

  int calls = 0;
  PeerId peer;
  Multiaddr local;
  Multiaddr remote;

 private:
  bool refuse_;
};

struct Outcome {
  Result<std::shared_ptr<MuxedConn>> dialed = fail(ErrorKind::kInternal, "unset");
  Result<std::shared_ptr<MuxedConn>> accepted = fail(ErrorKind::kInternal, "unset");
  Multiaddr listenAddr;
};

Task<Result<std::shared_ptr<MuxedConn>>> acceptOne(Listener& l, Admission& admission) {
  auto in = co_await l.accept();
  if (!in) co_return fail(in.error());
  co_return co_await (*in)->upgrade(admission);
}

// Dials from the key of seed 1 to a listener holding the key of seed 2, expecting the peer of
// `expectedSeed` there.
Task<Outcome> connect(uint8_t expectedSeed, Admission& dialerSide, Admission& listenerSide) {
  auto ex = co_await asio::this_coro::executor;
  TcpTransport dialer(keyFromSeedByte(1));
  TcpTransport listener(keyFromSeedByte(2));
  Outcome out;
  auto l = listener.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!l) {
    out.dialed = fail(l.error());
    co_return out;
  }
  out.listenAddr = (*l)->localAddr();
  PeerId expected = peerFromSeedByte(expectedSeed);
  auto dial = dialer.dial(out.listenAddr, std::move(expected), dialerSide);
  auto accept = acceptOne(**l, listenerSide);
  auto [d, a] = co_await (std::move(dial) && std::move(accept));
  out.dialed = std::move(d);
  out.accepted = std::move(a);
  for (auto* r : {&out.dialed, &out.accepted}) {
    if (*r) (**r)->close();
  }
  co_return out;
}

TEST(TcpTransport, AdmissionAndExpectedPeerDecideBothSides) {
  struct Case {
    const char* name;
    uint8_t expectedSeed;
    bool dialerRefuses;
    bool listenerRefuses;
    bool wantUp;
    // With the muxer agreed inside the handshake, one side may be done before the other has
    // decided: nothing it waits for comes after the other side's verdict. Its connection
    // then fails once started.
    bool dialMayPass;
    bool acceptMayPass;
    std::optional<ErrorKind> wantDialKind;  // when the dial must fail with a known kind
  } cases[] = {
      {"both admit", 2, false, false, true, true, true, std::nullopt},
      {"another peer answers", 3, false, false, false, false, false, ErrorKind::kPermissionDenied},
      {"dialer refuses", 2, true, false, false, false, true, ErrorKind::kPermissionDenied},
      {"listener refuses", 2, false, true, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAdmission dialerSide(c.dialerRefuses);
    RecordingAdmission listenerSide(c.listenerRefuses);
    asio::io_context ioc;
    std::optional<Outcome> out;
    asio::co_spawn(ioc, connect(c.expectedSeed, dialerSide, listenerSide),
                   [&](std::exception_ptr e, Outcome o) {
                     if (!e) out = std::move(o);
                     ioc.stop();
                   });
    ioc.run_for(20s);
    ASSERT_TRUE(out) << "did not finish";
    if (!c.dialMayPass) {
      EXPECT_FALSE(out->dialed);
    }
    if (!c.acceptMayPass) {
      EXPECT_FALSE(out->accepted);
    }
    if (c.wantUp) {
      ASSERT_TRUE(out->dialed) << out->dialed.error().message();
      ASSERT_TRUE(out->accepted) << out->accepted.error().message();
    }
    if (c.wantDialKind && !out->dialed) {
      EXPECT_TRUE(out->dialed.error().is(*c.wantDialKind)) << out->dialed.error().message();
    }
    if (c.listenerRefuses && !out->accepted) {
      EXPECT_TRUE(out->accepted.error().is(ErrorKind::kPermissionDenied));
    }
    if (c.expectedSeed != 2) {
      // The dialer learns the wrong identity inside the handshake and asks nobody.
      EXPECT_EQ(dialerSide.calls, 0);
      continue;
    }
    ASSERT_EQ(dialerSide.calls, 1);
    EXPECT_EQ(dialerSide.peer, peerFromSeedByte(2));
    EXPECT_EQ(dialerSide.remote, out->listenAddr);
    if (!c.dialerRefuses) {
      // The listener authenticates the dialer once the handshake completes.
      ASSERT_EQ(listenerSide.calls, 1);
      EXPECT_EQ(listenerSide.peer, peerFromSeedByte(1));
      EXPECT_EQ(listenerSide.local, out->listenAddr);
      EXPECT_EQ(listenerSide.remote, dialerSide.local);
    }
    if (c.wantUp) {
      EXPECT_EQ((*out->dialed)->info().peer, peerFromSeedByte(2));
      EXPECT_EQ((*out->accepted)->info().peer, peerFromSeedByte(1));
    }
  }
}

}  // namespace
}  // namespace p2p::net

namespace p2p::net {
namespace {

TEST(TcpTransport, DialsPlainTcpAddressesOnly) {
  TcpTransport t(testsupport::keyFromSeedByte(1));
  const std::string id = testsupport::peerFromSeedByte(2).toBase58();
  const std::string relay = testsupport::peerFromSeedByte(3).toBase58();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/::1/tcp/4001/p2p/" + id, true},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + id, false},
      {"/ip4/127.0.0.1/tcp/4001/ws", false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
  };
  for (const auto& [text, dialable] : cases) {
    auto addr = Multiaddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(t.canDial(*addr), dialable) << text;
  }
}

}  // namespace
}  // namespace p2p::net
