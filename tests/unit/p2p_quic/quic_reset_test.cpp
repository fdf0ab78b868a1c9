// Stateless resets: an endpoint that no longer knows a connection answers the peer's packets
// with a reset, and the peer ends the connection at once instead of at its idle timeout. The
// two transports talk through a relay in the test that can swallow what the listener sends,
// so the listener can drop its connection without the peer hearing of it.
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
        boost::system::error_code ignored;
        back.send_to(asio::buffer(buf.data(), n), listener, 0, ignored);
      }
    }
  }

  Udp::socket front;
  Udp::socket back;
  Udp::endpoint listener;
  Udp::endpoint dialer;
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

}  // namespace
}  // namespace p2p::net
