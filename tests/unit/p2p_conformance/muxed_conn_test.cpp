// What every muxed connection must do, whichever transport made it: each factory below
// builds a connected pair (a dialer and a listener end) and the same suite runs against it.
// A new transport or muxer joins by adding its factory to the instantiation at the bottom.
//
// Everything runs on one io_context over loopback, each test bounded in time; nothing here
// measures time.
#include "p2p/net/muxed_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "p2p/net/quic_transport.hpp"
#include "p2p/net/tcp_transport.hpp"
#include "p2p/net/transport.hpp"
#include "p2p/net/wake.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

constexpr auto kTestLimit = 30s;
constexpr uint8_t kDialerSeed = 1;
constexpr uint8_t kListenerSeed = 2;

#define CO_CHECK(cond, what)                                                        \
  if (!(cond)) {                                                                    \
    co_return fail(ErrorKind::kInternal,                                            \
                   std::string(what) + " (line " + std::to_string(__LINE__) + ")"); \
  }

// Streams the peer opened on one end, in order of arrival.
class Inbox {
 public:
  explicit Inbox(asio::any_io_executor ex) : wake_(ex) {}

  void push(std::shared_ptr<MuxedStream> s) {
    streams_.push_back(std::move(s));
    wake_.cancel();
  }

  Task<Result<std::shared_ptr<MuxedStream>>> next() {
    while (streams_.empty()) {
      if (!co_await waitWake(wake_)) co_return fail(ErrorKind::kCancelled, "accept cancelled");
    }
    auto s = std::move(streams_.front());
    streams_.pop_front();
    co_return s;
  }

 private:
  std::deque<std::shared_ptr<MuxedStream>> streams_;
  asio::steady_timer wake_;
};

// A connected pair, not started yet, and what a correct implementation reports about it.
struct UnstartedPair {
  std::shared_ptr<MuxedConn> dialer;
  std::shared_ptr<MuxedConn> listener;
  Multiaddr dialed;  // the address the dialer dialed
};

struct Factory {
  std::string name;
  // Builds a pair whose dialer holds the key of kDialerSeed and whose listener holds the key
  // of kListenerSeed.
  std::function<Task<Result<UnstartedPair>>()> make;
  bool limited = false;  // what both ends must report
};

void PrintTo(const Factory& f, std::ostream* os) { *os << f.name; }

// The admission of a transport that lets every peer in.
class AdmitAll final : public Admission {
 public:
  Status secured(const PeerId&, const Multiaddr&, const Multiaddr&) override { return {}; }
};

Task<Result<std::shared_ptr<MuxedConn>>> acceptOne(Listener& l) {
  auto in = co_await l.accept();
  if (!in) co_return fail(in.error());
  AdmitAll admit;
  co_return co_await (*in)->upgrade(admit);
}

template <class T>
Task<Result<UnstartedPair>> transportPair(std::string listenAt) {
  auto ex = co_await asio::this_coro::executor;
  T dialSide(keyFromSeedByte(kDialerSeed));
  T listenSide(keyFromSeedByte(kListenerSeed));
  auto l = listenSide.listen(ex, *Multiaddr::parse(listenAt));
  if (!l) co_return fail(l.error());
  const Multiaddr addr = (*l)->localAddr();
  AdmitAll admit;
  PeerId expected = peerFromSeedByte(kListenerSeed);
  auto dial = dialSide.dial(addr, std::move(expected), admit);
  auto accept = acceptOne(**l);
  auto [d, a] = co_await (std::move(dial) && std::move(accept));
  (*l)->close();
  if (!d) co_return fail(d.error().withContext("dial"));
  if (!a) co_return fail(a.error().withContext("accept"));
  co_return UnstartedPair{std::move(*d), std::move(*a), addr};
}

Task<Result<UnstartedPair>> tcpNoiseYamuxPair() {
  return transportPair<TcpTransport>("/ip4/127.0.0.1/tcp/0");
}

Task<Result<UnstartedPair>> quicPair() {
  return transportPair<QuicTransport>("/ip4/127.0.0.1/udp/0/quic-v1");
}

// Both ends started, with the streams each end's peer opens queued in its inbox.
struct Pair {
  std::shared_ptr<MuxedConn> dialer;
  std::shared_ptr<MuxedConn> listener;
  std::shared_ptr<Inbox> dialerInbox;
  std::shared_ptr<Inbox> listenerInbox;
  Multiaddr dialed;
};

Bytes pattern(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Reads to the end of the stream.
Task<Result<Bytes>> readToEnd(MuxedStream& s) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes `data` in pieces of uneven size, then half-closes.
Task<Status> sendAndClose(MuxedStream& s, Bytes data) {
  size_t off = 0;
  size_t piece = 1000;
  while (off < data.size()) {
    const size_t n = std::min(piece, data.size() - off);
    if (auto st = co_await s.write(BytesView(data.data() + off, n)); !st) co_return st;
    off += n;
    piece = piece * 3 % 200000 + 1;
  }
  co_return co_await s.closeWrite();
}

// Sends `data` on `s` while reading what comes back, and checks it is `want`.
Task<Status> exchange(MuxedStream& s, Bytes data, Bytes want) {
  auto [sent, got] = co_await (sendAndClose(s, std::move(data)) && readToEnd(s));
  if (!sent) co_return sent;
  if (!got) co_return fail(got.error());
  CO_CHECK(got->size() == want.size(), "received " + std::to_string(got->size()) + " bytes");
  CO_CHECK(*got == want, "received bytes differ");
  co_return Status{};
}

// Echoes everything back until the end of the stream, then closes its own side.
Task<void> echo(std::shared_ptr<MuxedStream> s) {
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) co_return;
  }
  (void)co_await s->closeWrite();
}

class MuxedConnConformance : public ::testing::TestWithParam<Factory> {
 protected:
  using Body = std::function<Task<Status>(Pair&)>;

  // Builds and starts a pair, runs `body` on it and closes both ends; fails the test when
  // any of it fails or it does not finish in time.
  void run(Body body) {
    asio::io_context ioc;
    std::optional<Status> result;
    asio::co_spawn(ioc, drive(GetParam(), std::move(body)), [&](std::exception_ptr e, Status st) {
      result = e ? fail(ErrorKind::kInternal, "exception") : std::move(st);
      ioc.stop();
    });
    ioc.run_for(kTestLimit);
    ASSERT_TRUE(result) << "the test did not finish in time";
    EXPECT_TRUE(*result) << result->error().message();
  }

 private:
  static Task<Status> drive(Factory factory, Body body) {
    auto ex = co_await asio::this_coro::executor;
    auto made = co_await factory.make();
    if (!made) co_return fail(made.error());
    Pair p{made->dialer, made->listener, std::make_shared<Inbox>(ex), std::make_shared<Inbox>(ex),
           made->dialed};
    MuxedConn::InboundHandler toDialer = [inbox = p.dialerInbox](auto s) { inbox->push(s); };
    MuxedConn::InboundHandler toListener = [inbox = p.listenerInbox](auto s) { inbox->push(s); };
    MuxedConn::ClosedHandler ignore = [](const Error&) {};
    MuxedConn::ClosedHandler ignoreToo = ignore;
    p.dialer->start(std::move(toDialer), std::move(ignore));
    p.listener->start(std::move(toListener), std::move(ignoreToo));
    auto st = co_await body(p);
    p.dialer->close();
    p.listener->close();
    co_return st;
  }
};

TEST_P(MuxedConnConformance, OpensAndAcceptsInBothDirections) {
  run([](Pair& p) -> Task<Status> {
    struct Way {
      const char* name;
      MuxedConn& opener;
      Inbox& acceptor;
    } ways[] = {{"dialer opens", *p.dialer, *p.listenerInbox},
                {"listener opens", *p.listener, *p.dialerInbox}};
    uint32_t seed = 1;
    for (auto& w : ways) {
      auto out = co_await w.opener.openStream();
      CO_CHECK(out, std::string(w.name) + ": open");
      CO_CHECK((*out)->connection().get() == &w.opener, std::string(w.name) + ": connection()");
      // Some muxers announce a stream only with its first bytes, so the opener writes first.
      const Bytes question = pattern(100, seed++);
      const Bytes answer = pattern(50, seed++);
      const Bytes nothing;
      CO_CHECK(co_await (*out)->write(question), std::string(w.name) + ": write");
      auto in = co_await w.acceptor.next();
      CO_CHECK(in, std::string(w.name) + ": accept");
      auto [a, b] = co_await (exchange(**in, answer, question) && exchange(**out, nothing, answer));
      CO_CHECK(a, std::string(w.name) + ": acceptor: " + (a ? "" : a.error().message()));
      CO_CHECK(b, std::string(w.name) + ": opener: " + (b ? "" : b.error().message()));
    }
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, ConcurrentStreamsKeepTheirOwnData) {
  run([](Pair& p) -> Task<Status> {
    constexpr int kStreams = 64;
    constexpr size_t kSize = 48 * 1024;
    auto ex = co_await asio::this_coro::executor;
    // The listener echoes whatever the dialer opens; each echo runs on its own.
    auto serve = [](std::shared_ptr<Inbox> inbox, asio::any_io_executor ex) -> Task<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await inbox->next();
        if (!s) co_return;
        asio::co_spawn(ex, echo(std::move(*s)), asio::detached);
      }
    };
    asio::co_spawn(ex, serve(p.listenerInbox, ex), asio::detached);

    auto one = [](std::shared_ptr<MuxedConn> conn, uint32_t seed) -> Task<Status> {
      auto s = co_await conn->openStream();
      if (!s) co_return fail(s.error());
      const Bytes data = pattern(kSize, seed);
      co_return co_await exchange(**s, data, data);
    };
    // All streams run at once; each reports to its own slot.
    std::vector<std::optional<Status>> results(kStreams);
    asio::steady_timer done(ex);
    int left = kStreams;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, one(p.dialer, 1000 + i), [&, i](std::exception_ptr e, Status st) {
        results[i] = e ? fail(ErrorKind::kInternal, "exception") : std::move(st);
        if (--left == 0) done.cancel();
      });
    }
    while (left > 0) co_await waitWake(done);
    for (int i = 0; i < kStreams; ++i) {
      CO_CHECK(*results[i], "stream " + std::to_string(i) + ": " +
                                (*results[i] ? std::string() : results[i]->error().message()));
    }
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, LargeTransfersBothWaysArriveByteExact) {
  run([](Pair& p) -> Task<Status> {
    constexpr size_t kSize = 8 * 1024 * 1024;
    auto out = co_await p.dialer->openStream();
    CO_CHECK(out, "open");
    const Bytes up = pattern(kSize, 7);
    const Bytes down = pattern(kSize + 12345, 8);
    // The first byte announces the stream; the rest flows both ways at once, more than any
    // flow-control window holds.
    CO_CHECK(co_await (*out)->write(BytesView(up.data(), 1)), "first byte");
    auto in = co_await p.listenerInbox->next();
    CO_CHECK(in, "accept");
    const Bytes upRest(up.begin() + 1, up.end());
    auto [a, b] = co_await (exchange(**out, upRest, down) && exchange(**in, down, up));
    CO_CHECK(a, "dialer side: " + (a ? std::string() : a.error().message()));
    CO_CHECK(b, "listener side: " + (b ? std::string() : b.error().message()));
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, HalfCloseLetsThePeerAnswer) {
  run([](Pair& p) -> Task<Status> {
    auto out = co_await p.dialer->openStream();
    CO_CHECK(out, "open");
    const Bytes question = pattern(300, 1);
    CO_CHECK(co_await (*out)->write(question), "write");
    CO_CHECK(co_await (*out)->closeWrite(), "close write");
    CO_CHECK(!co_await (*out)->write(question), "a write after close write fails");

    auto in = co_await p.listenerInbox->next();
    CO_CHECK(in, "accept");
    auto got = co_await readToEnd(**in);
    CO_CHECK(got && *got == question, "the listener reads the question, then the end");
    const Bytes answer = pattern(70000, 2);
    CO_CHECK(co_await sendAndClose(**in, answer), "the listener still writes");
    auto back = co_await readToEnd(**out);
    CO_CHECK(back && *back == answer, "the dialer reads the answer, then the end");
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, ResetIsAnErrorForThePeer) {
  run([](Pair& p) -> Task<Status> {
    auto out = co_await p.dialer->openStream();
    CO_CHECK(out, "open");
    const Bytes some = pattern(10, 1);
    CO_CHECK(co_await (*out)->write(some), "write");
    auto in = co_await p.listenerInbox->next();
    CO_CHECK(in, "accept");
    (*out)->close();
    // Whatever arrived before the reset may still be read; the end must be an error, never
    // the clean end of a stream.
    auto got = co_await readToEnd(**in);
    CO_CHECK(!got, "the peer's read fails after a reset");
    CO_CHECK(!co_await (*out)->write(some), "a write on the reset stream fails");
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, ClosingTheConnectionFailsStreamsAndOpens) {
  run([](Pair& p) -> Task<Status> {
    auto out = co_await p.dialer->openStream();
    CO_CHECK(out, "open");
    const Bytes some = pattern(10, 1);
    CO_CHECK(co_await (*out)->write(some), "write");
    auto in = co_await p.listenerInbox->next();
    CO_CHECK(in, "accept");
    CO_CHECK(p.dialer->streamCount() == 1 && p.listener->streamCount() == 1, "one stream each");

    p.dialer->close();
    CO_CHECK(p.dialer->closed(), "closed() after close");
    CO_CHECK(!co_await readToEnd(**out), "the closer's stream fails");
    CO_CHECK(!co_await p.dialer->openStream(), "opening after close fails");
    auto got = co_await readToEnd(**in);
    CO_CHECK(!got, "the peer's stream fails");
    CO_CHECK(p.listener->closed(), "the peer sees the connection closed");
    CO_CHECK(!co_await p.listener->openStream(), "the peer cannot open on it");
    co_return Status{};
  });
}

TEST_P(MuxedConnConformance, ReportsPeersAddressesAndLimits) {
  const bool limited = GetParam().limited;
  run([limited](Pair& p) -> Task<Status> {
    const ConnectionInfo& d = p.dialer->info();
    const ConnectionInfo& l = p.listener->info();
    CO_CHECK(p.dialer->remotePeer() == peerFromSeedByte(kListenerSeed), "dialer's remote peer");
    CO_CHECK(p.listener->remotePeer() == peerFromSeedByte(kDialerSeed), "listener's remote peer");
    CO_CHECK(d.direction == Direction::kOutbound, "dialer's direction");
    CO_CHECK(l.direction == Direction::kInbound, "listener's direction");
    CO_CHECK(d.remote == p.dialed, "dialer's remote address is the one dialled");
    CO_CHECK(l.remote == d.local, "listener's remote address is the dialer's local one");
    CO_CHECK(l.local == d.remote, "listener's local address is the dialer's remote one");
    CO_CHECK(p.dialer->limited() == limited && p.listener->limited() == limited, "limited");
    co_return Status{};
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, MuxedConnConformance,
                         ::testing::Values(Factory{"TcpNoiseYamux", tcpNoiseYamuxPair, false},
                                           Factory{"Quic", quicPair, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace p2p::net
