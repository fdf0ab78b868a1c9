// What a peer can put in a datagram. Stateless resets: an endpoint that no longer knows a
// connection answers the peer's packets with a reset, and the peer ends the connection at
// once instead of at its idle timeout. Damaged and forged datagrams: dropped, and the
// connection goes on. The two transports talk through a relay in the test that can swallow
// what the listener sends and keeps the dialer's last datagram as a model for forgeries.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "p2p/net/quic_transport.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

class Admit final : public Admission {
 public:
  Status secured(const PeerId&, const Multiaddr&, const Multiaddr&) override { return {}; }
};

// Forwards datagrams between the dialer (on `front`) and the listener (from `back`).
struct Relay {
  explicit Relay(asio::any_io_executor ex, Udp::endpoint listener)
      : front(ex, Udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        back(ex, Udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        listener(listener) {}

  Task<void> forward(Udp::socket& from, bool fromListener) {
    Bytes buf(65536);
    for (;;) {
      Udp::endpoint sender;
      auto [ec, n] = co_await from.async_receive_from(asio::buffer(buf), sender,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (fromListener) {
        if (!swallow) {
          boost::system::error_code ignored;
          front.send_to(asio::buffer(buf.data(), n), dialer, 0, ignored);
        }
      } else {
        dialer = sender;
        lastFromDialer.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        boost::system::error_code ignored;
        back.send_to(asio::buffer(buf.data(), n), listener, 0, ignored);
      }
    }
  }

  Udp::socket front;
  Udp::socket back;
  Udp::endpoint listener;
  Udp::endpoint dialer;
  Bytes lastFromDialer;
  bool swallow = false;
};

Task<Result<std::shared_ptr<MuxedConn>>> acceptOne(Listener& l, Admission& admission) {
  auto in = co_await l.accept();
  if (!in) co_return fail(in.error());
  co_return co_await (*in)->upgrade(admission);
}

// How long the dialer's connection lived on after the listener silently dropped its side and
// the dialer sent a byte; nullopt when it was still open after five seconds.
Task<std::optional<Clock::duration>> lifeAfterDrop() {
  auto ex = co_await asio::this_coro::executor;
  QuicTransport dialer(keyFromSeedByte(1));
  QuicTransport listener(keyFromSeedByte(2));
  auto l = listener.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(l);
  if (!l) co_return std::nullopt;
  Relay relay(ex, *quicEndpointOf((*l)->localAddr()));
  asio::co_spawn(ex, relay.forward(relay.front, false), asio::detached);
  asio::co_spawn(ex, relay.forward(relay.back, true), asio::detached);

  Admit admit;
  auto [d, a] = co_await (
      dialer.dial(quicMultiaddrOf(relay.front.local_endpoint()), peerFromSeedByte(2), admit) &&
      acceptOne(**l, admit));
  EXPECT_TRUE(d && a);
  std::optional<Clock::duration> lived;
  if (d && a) {
    asio::steady_timer t(ex);
    relay.swallow = true;  // the listener's close never reaches the dialer
    (*a)->close();
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
    relay.swallow = false;
    EXPECT_FALSE((*d)->closed());
    auto s = co_await (*d)->openStream();
    EXPECT_TRUE(s);
    if (s) (void)co_await (*s)->write(toBytes("x"));
    const auto start = Clock::now();
    while (!(*d)->closed() && Clock::now() - start < 5s) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if ((*d)->closed()) lived = Clock::now() - start;
    (*d)->close();
  }
  (*l)->close();
  relay.front.close();
  relay.back.close();
  co_return lived;
}

TEST(QuicStatelessReset, APeerThatForgotTheConnectionEndsItAtOnce) {
  asio::io_context ioc;
  std::optional<Clock::duration> lived;
  bool done = false;
  asio::co_spawn(ioc, lifeAfterDrop(), [&](std::exception_ptr e, auto r) {
    done = !e;
    if (!e) lived = r;
  });
  ioc.run_for(20s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(lived) << "still open: no stateless reset arrived";
  EXPECT_LT(*lived, 2s);  // well below the keep-alive and idle timeouts
}

// Sends forged and damaged datagrams from the dialer's address to the listener, then checks
// that the connection still carries a stream; false when it does not.
Task<bool> survivesHostileDatagrams() {
  auto ex = co_await asio::this_coro::executor;
  QuicTransport dialer(keyFromSeedByte(1));
  QuicTransport listener(keyFromSeedByte(2));
  auto l = listener.listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (!l) co_return false;
  Relay relay(ex, *quicEndpointOf((*l)->localAddr()));
  asio::co_spawn(ex, relay.forward(relay.front, false), asio::detached);
  asio::co_spawn(ex, relay.forward(relay.back, true), asio::detached);
  Admit admit;
  auto [d, a] = co_await (
      dialer.dial(quicMultiaddrOf(relay.front.local_endpoint()), peerFromSeedByte(2), admit) &&
      acceptOne(**l, admit));
  bool ok = d && a;
  std::shared_ptr<MuxedStream> inbound;
  asio::steady_timer t(ex);
  auto pause = [&](auto d) -> Task<void> {
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
  };
  if (ok) {
    (*a)->start([&](std::shared_ptr<MuxedStream> s) { inbound = std::move(s); },
                [](const Error&) {});
    co_await pause(20ms);
    const Bytes model = relay.lastFromDialer;  // a short-header packet with a real ID
    std::vector<Bytes> forged = {{}, {0x40}, {0xc0, 0, 0, 0, 1}, Bytes(65507, 0xff)};
    for (size_t len : {1, 2, 17, 18, 30, 40}) {
      if (len < model.size()) forged.emplace_back(model.begin(), model.begin() + len);
    }
    for (size_t i = 0; i < model.size(); i += 3) {
      Bytes b = model;
      b[i] ^= 0x5a;
      forged.push_back(std::move(b));
    }
    Bytes longer = model;
    longer.resize(model.size() + 100, 0x33);
    forged.push_back(std::move(longer));
    for (const Bytes& f : forged) {
      boost::system::error_code ignored;
      relay.back.send_to(asio::buffer(f.data(), f.size()), relay.listener, 0, ignored);
    }
    co_await pause(100ms);
    ok = !(*a)->closed() && !(*d)->closed();
    auto s = co_await (*d)->openStream();
    ok = ok && s && co_await (*s)->write(toBytes("y"));
    for (int i = 0; i < 200 && ok && !inbound; ++i) co_await pause(5ms);
    uint8_t b = 0;
    ok = ok && inbound && co_await inbound->readSome({&b, 1}) && b == 'y';
  }
  for (auto* r : {&d, &a}) {
    if (*r) (**r)->close();
  }
  (*l)->close();
  relay.front.close();
  relay.back.close();
  co_return ok;
}

TEST(QuicDatagrams, ForgedAndDamagedOnesLeaveTheConnectionUp) {
  asio::io_context ioc;
  bool ok = false;
  asio::co_spawn(ioc, survivesHostileDatagrams(),
                 [&](std::exception_ptr e, bool r) { ok = !e && r; });
  ioc.run_for(20s);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace p2p::net
