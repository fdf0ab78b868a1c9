// QUIC dials given up part-way, as a deadline or a race against another attempt gives them
// up: the connection ends there and then, whatever point of the handshake it had reached.
// The peer hears a CONNECTION_CLOSE (its side ends long before any timeout), the socket
// forgets the connection's IDs (what the peer sends for them afterwards gets a stateless
// reset), and a dialling socket of its own is released.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "p2p/net/quic_transport.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using DialResult = Result<std::shared_ptr<MuxedConn>>;

class Admit final : public Admission {
 public:
  Status secured(const PeerId&, const Multiaddr&, const Multiaddr&) override { return {}; }
};

Task<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUse);
}

// Waits until `done()` holds, at most `limit`; answers whether it held.
template <class Pred>
Task<bool> eventually(Pred done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) co_return false;
    co_await sleepFor(2ms);
  }
  co_return true;
}

// The dial, unless `delay` passes first; then it is cancelled as the awaitable `||` cancels a
// loser.
Task<std::optional<DialResult>> dialUnless(QuicTransport& t, Multiaddr to, PeerId peer,
                                           Admission& admission, Clock::duration delay) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, delay);
  auto op = t.dial(std::move(to), std::move(peer), admission);
  std::variant<DialResult, std::tuple<boost::system::error_code>> r =
      co_await (std::move(op) || timer.async_wait(kUse));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

bool portFree(const Udp::endpoint& ep) {
  asio::io_context ioc;
  Udp::socket s(ioc);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  return !ec;
}

// A listener that upgrades every attempt and keeps what came of it.
struct Server {
  struct Attempt {
    Udp::endpoint from;
    bool done = false;
    std::shared_ptr<MuxedConn> conn;
    bool ended() const { return done && (!conn || conn->closed()); }
  };

  explicit Server(asio::any_io_executor ex) : transport(keyFromSeedByte(2)) {
    auto l = transport.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(l);
    listener = std::move(*l);
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  ~Server() { close(); }

  void close() {
    listener->close();
    for (auto& a : attempts) {
      if (a->conn) a->conn->close();
    }
  }

  Task<void> acceptLoop() {
    for (;;) {
      auto in = co_await listener->accept();
      if (!in) co_return;
      auto a = std::make_shared<Attempt>();
      a->from = *quicEndpointOf((*in)->remoteAddr());
      attempts.push_back(a);
      asio::co_spawn(co_await asio::this_coro::executor, upgrade(std::move(*in), a),
                     asio::detached);
    }
  }

  Task<void> upgrade(std::unique_ptr<Incoming> in, std::shared_ptr<Attempt> a) {
    auto r = co_await in->upgrade(admit);
    if (r) a->conn = *r;
    a->done = true;
  }

  bool allEnded() const {
    return std::all_of(attempts.begin(), attempts.end(), [](auto& a) { return a->ended(); });
  }

  Multiaddr addr() const { return listener->localAddr(); }

  QuicTransport transport;
  Admit admit;
  std::unique_ptr<Listener> listener;
  std::vector<std::shared_ptr<Attempt>> attempts;
};

// A UDP socket that answers no dial. It keeps the source connection ID of the first Initial
// it got and can send the dialer packets addressed to it; it notes the long- and
// short-header datagrams that arrive.
struct SilentPeer {
  explicit SilentPeer(asio::any_io_executor ex)
      : sock(ex, Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(ex, receive(), asio::detached);
  }
  ~SilentPeer() { sock.close(); }

  Task<void> receive() {
    Bytes buf(65536);
    for (;;) {
      Udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUse);
      if (ec) co_return;
      if (n == 0) continue;
      if ((buf[0] & 0x80) == 0) {
        ++shortOnes;
        continue;
      }
      longAt.push_back(Clock::now());
      // Long header: flags, version (4), DCID length and DCID, SCID length and SCID.
      if (scid.empty() && n > 6 && size_t{6} + buf[5] < n) {
        const size_t scidAt = 7 + buf[5];
        const size_t len = buf[6 + buf[5]];
        if (scidAt + len <= n) {
          scid.assign(buf.begin() + scidAt, buf.begin() + scidAt + len);
          dialer = from;
        }
      }
    }
  }

  // Handshake and 1-RTT packets for the dialer's connection ID, as a server that went on
  // answering would send them; they decrypt as nothing.
  void sendForScid() {
    Bytes hs = {0xe0, 0, 0, 0, 1, static_cast<uint8_t>(scid.size())};
    hs.insert(hs.end(), scid.begin(), scid.end());
    hs.push_back(8);
    for (int i = 0; i < 8; ++i) hs.push_back(static_cast<uint8_t>(0x11 * i));
    hs.push_back(0x40);  // two-byte length
    hs.push_back(60);
    hs.resize(hs.size() + 60, 0x5a);
    Bytes sh = {0x41};
    sh.insert(sh.end(), scid.begin(), scid.end());
    sh.resize(sh.size() + 60, 0xa5);
    for (const Bytes* d : {&hs, &sh, &hs, &sh}) {
      boost::system::error_code ignored;
      sock.send_to(asio::buffer(*d), dialer, 0, ignored);
    }
  }

  Multiaddr addr() const { return quicMultiaddrOf(sock.local_endpoint()); }

  Udp::socket sock;
  Bytes scid;
  Udp::endpoint dialer;
  std::vector<Clock::time_point> longAt;  // when each long-header datagram arrived
  size_t shortOnes = 0;
};

void run(Task<void> body) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "exception: " << x.what();
      }
    }
  });
  ioc.run_for(120s);
  EXPECT_TRUE(done) << "the test body did not finish";
}

// Cancels dials to a loopback listener at points spread over the handshake (from before the
// first flight left to after the handshake completed), from a listener's socket and from a
// socket of the dial's own.
Task<void> cancelAgainstListener() {
  auto ex = co_await asio::this_coro::executor;
  Server server(ex);
  QuicTransport dialer(keyFromSeedByte(1));
  Admit admit;

  // How long a whole handshake takes here (a sanitizer build is much slower).
  const auto t0 = Clock::now();
  auto first = co_await dialer.dial(server.addr(), peerFromSeedByte(2), admit);
  const auto handshake = Clock::now() - t0;
  EXPECT_TRUE(first) << first.error().message();
  if (first) (*first)->close();

  for (const bool fromListener : {false, true}) {
    std::unique_ptr<Listener> own;
    if (fromListener) {
      auto l = dialer.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      EXPECT_TRUE(l);
      own = std::move(*l);
    }
    for (int step = 0; step <= 24; ++step) {
      SCOPED_TRACE(::testing::Message() << "from listener " << fromListener << ", step " << step);
      const auto delay = step == 0 ? Clock::duration::zero() : handshake * step / 16;
      const size_t before = server.attempts.size();
      auto r = co_await dialUnless(dialer, server.addr(), peerFromSeedByte(2), admit, delay);
      if (r) {
        EXPECT_TRUE(*r) << (*r).error().message();
        if (*r) (**r)->close();
      }
      // The server heard of the attempt, and its side ended soon after: a dial left running
      // would complete the handshake and keep the connection up with its keep-alives.
      EXPECT_TRUE(co_await eventually([&] { return server.attempts.size() > before; }, 2s));
      EXPECT_TRUE(co_await eventually([&] { return server.allEnded(); }, 2s))
          << "the server's side of a cancelled dial stayed up";
      if (!fromListener && server.attempts.size() > before) {
        // The socket the dial opened for itself is released with its last connection.
        const auto from = server.attempts.back()->from;
        EXPECT_TRUE(co_await eventually([&] { return portFree(from); }, 2s));
      }
    }
    if (own) own->close();
  }
  server.close();
  co_await sleepFor(20ms);
}

TEST(QuicDialCancel, AtAnyPointOfTheHandshakeEndsBothSides) { run(cancelAgainstListener()); }

// Dials to a peer that never answers, cancelled before and after the first retransmission;
// the peer then sends packets for the abandoned connection ID.
Task<void> cancelAgainstSilence() {
  auto ex = co_await asio::this_coro::executor;
  QuicTransport dialer(keyFromSeedByte(1));
  auto l = dialer.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(l);
  Admit admit;
  for (const bool fromListener : {true, false}) {
    // Without a listener, dials go out from a socket of their own.
    if (!fromListener) (*l)->close();
    for (const auto delay : {0ms, 1ms, 20ms, 300ms, 1200ms}) {
      SCOPED_TRACE(::testing::Message()
                   << "from listener " << fromListener << ", after " << delay.count() << " ms");
      SilentPeer peer(ex);
      auto to = peer.addr();
      auto r = co_await dialUnless(dialer, to, peerFromSeedByte(2), admit, delay);
      EXPECT_FALSE(r) << "a dial to a silent peer completed";
      EXPECT_TRUE(co_await eventually([&] { return !peer.scid.empty(); }, 2s));
      if (peer.scid.empty()) continue;
      if (delay < 500ms) {
        // The dialer says it is done (a CONNECTION_CLOSE in an Initial packet) well before it
        // would send its first Initial again (about a second after it, at the first probe
        // timeout).
        EXPECT_TRUE(co_await eventually([&] { return peer.longAt.size() >= 2; }, 1s));
        if (peer.longAt.size() >= 2) {
          EXPECT_LT(peer.longAt[1] - peer.longAt[0], 800ms);
        }
      }
      if (fromListener) {
        // The listen socket stays open; the packets reach an endpoint that no longer knows
        // the connection ID and answers the short-header one with a stateless reset.
        const size_t shortBefore = peer.shortOnes;
        peer.sendForScid();
        EXPECT_TRUE(co_await eventually([&] { return peer.shortOnes > shortBefore; }, 1s))
            << "the abandoned connection ID is still routed";
      } else {
        EXPECT_TRUE(co_await eventually([&] { return portFree(peer.dialer); }, 2s))
            << "the dial's own socket stayed open";
        peer.sendForScid();
      }
      co_await sleepFor(20ms);
    }
  }
}

TEST(QuicDialCancel, ToASilentPeerForgetsTheConnection) { run(cancelAgainstSilence()); }

// The parallel-attempt pattern of hole punching: two dials to one listener from one socket,
// or one to the listener and one to a peer that never answers, raced; the loser is
// cancelled, and the winner carries a stream.
Task<void> raceTwoDials() {
  auto ex = co_await asio::this_coro::executor;
  Server server(ex);
  QuicTransport dialer(keyFromSeedByte(1));
  auto own = dialer.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(own);
  SilentPeer silent(ex);
  Admit admit1;
  Admit admit2;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool againstSilence = round % 2 == 1;
    auto a = dialer.dial(server.addr(), peerFromSeedByte(2), admit1);
    auto b =
        dialer.dial(againstSilence ? silent.addr() : server.addr(), peerFromSeedByte(2), admit2);
    std::variant<DialResult, DialResult> r = co_await (std::move(a) || std::move(b));
    auto& won = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    EXPECT_TRUE(won) << won.error().message();
    if (!won) continue;
    auto conn = *won;
    auto s = co_await conn->openStream();
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_TRUE(co_await (*s)->write(toBytes("x")));
    }
    // Every server-side attempt but the winner's ends.
    EXPECT_TRUE(co_await eventually(
        [&] {
          return std::count_if(server.attempts.begin(), server.attempts.end(),
                               [](auto& at) { return !at->ended(); }) <= 1;
        },
        2s));
    EXPECT_FALSE(conn->closed());
    conn->close();
    EXPECT_TRUE(co_await eventually([&] { return server.allEnded(); }, 2s));
  }
  (*own)->close();
  server.close();
  co_await sleepFor(20ms);
}

TEST(QuicDialCancel, TheLoserOfARaceEndsAndTheWinnerWorks) { run(raceTwoDials()); }

}  // namespace
}  // namespace p2p::net
