// The streams under the muxer, over loopback TCP: readiness of a TCP stream, reads of a
// Noise-secured connection with buffers of every size (small ones go through a side buffer,
// large ones take the ciphertext in their own back half), and the muxer's transfer buffers,
// which must not outlive a burst of traffic.
#include "p2p/net/secure_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "p2p/net/negotiate.hpp"
#include "p2p/net/tcp.hpp"
#include "p2p/net/timeout.hpp"
#include "p2p/net/yamux_conn.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `task` to its end, for at most 20 s: a hang fails the test instead of blocking it.
Status runTask(Task<Status> task) {
  // The context belongs to this call and only the calling thread runs it, so the coroutines of a
  // test share no other thread and need no locks.
  asio::io_context ioc;
  std::optional<Status> result;
  // co_spawn hands an escaped exception to this handler as `e`; it becomes an ordinary failure
  // here, so callers check just the Status.
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, Status st) {
    result = e ? fail(ErrorKind::kInternal, "exception") : std::move(st);
    // Ends run_for at once. Detached coroutines or timers that are still pending would otherwise
    // keep the context busy until the 20 s are over.
    ioc.stop();
  });
  ioc.run_for(20s);
  // The result is still empty when the time ran out, and also when the context ran out of work
  // with the task suspended for good.
  if (!result) return fail(ErrorKind::kTimeout, "test task did not finish");
  return *result;
}

// Checks inside a test coroutine: a failed one ends the task with `what`.
#define CO_CHECK(cond, what)                                                        \
  if (!(cond)) {                                                                    \
    co_return fail(ErrorKind::kInternal,                                            \
                   std::string(what) + " (line " + std::to_string(__LINE__) + ")"); \
  }

// Both ends of one connection. Each end is owned separately, so a test can move one into a
// handshake and keep the other.
struct TcpPair {
  std::unique_ptr<TcpStream> dialer, listener;
};

// Listens, dials the address it got and accepts, all in one coroutine. The listener is a local and
// ends with the call; just the two connected streams are handed out.
Task<Result<TcpPair>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel pick a free port, so test processes running side by side do not
  // collide.
  const Multiaddr any = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto l = TcpListener::listen(ex, any);
  if (!l) co_return fail(l.error());
  // The dial needs the port the kernel picked, which is known only after listen.
  const Multiaddr addr = (*l)->localAddr();
  // The kernel completes the connect from its backlog before accept runs.
  auto d = co_await tcpDial(addr, 5s);
  if (!d) co_return fail(d.error());
  auto a = co_await (*l)->accept();
  if (!a) co_return fail(a.error());
  co_return TcpPair{std::move(*d), std::move(*a)};
}

// Meant to run next to a pending operation on the same stream. It holds a reference, so the caller
// has to keep `s` alive until the delay has passed.
Task<Status> closeAfter(AsyncStream& s, Clock::duration delay) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  s.close();
  co_return Status{};
}

TEST(TcpStream, WaitReadableTracksQueuedBytesEndAndClose) {
  auto task = []() -> Task<Status> {
    auto p = co_await tcpPair();
    if (!p) co_return fail(p.error());
    // Both references point into `p`, which stays in the coroutine frame until the task ends.
    TcpStream& in = *p->listener;
    TcpStream& out = *p->dialer;
    const std::string_view what = "wait";

    // Bytes that arrive while the reader waits.
    CO_CHECK(!in.readableNow(), "nothing queued yet");
    const Bytes abc = toBytes("abc");
    // The && operator runs both operands and yields both results. It cancels the other side only
    // on an exception; a failed Result is a plain value, so both checks below see a finished
    // operation. `abc` is a named variable because the write has to be able to read it until it
    // completes.
    auto [waited, wrote] = co_await (in.waitReadable() && out.write(abc));
    CO_CHECK(waited && wrote, "wait for arriving bytes");
    CO_CHECK(in.readableNow(), "bytes queued after the wait");
    Bytes buf(16);
    auto n = co_await in.readSome(buf);
    CO_CHECK(n && *n == 3 && Bytes(buf.begin(), buf.begin() + 3) == abc, "read after the wait");
    CO_CHECK(!in.readableNow(), "drained");

    // Bytes queued before the wait starts: readiness was signalled earlier, the wait must
    // still complete at once.
    const Bytes de = toBytes("de");
    CO_CHECK(co_await out.write(de), "write");
    asio::steady_timer settle(co_await asio::this_coro::executor);
    // A finished write means the sending side took the bytes, not that the receiver has them
    // queued. This polls for up to 200 * 5 ms = 1 s. It does not use waitReadable, which is what
    // the next check tests with the bytes already there.
    for (int i = 0; i < 200 && !in.readableNow(); ++i) {
      settle.expires_after(5ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
    CO_CHECK(in.readableNow(), "queued bytes seen");
    // A lost readiness signal fails here after 2 s, with its own message, rather than as a bare 20
    // s timeout of the whole task.
    CO_CHECK(co_await withTimeout(in.waitReadable(), 2s, what), "wait with bytes queued");
    n = co_await in.readSome(buf);
    CO_CHECK(n && *n == 2 && buf[0] == 'd' && buf[1] == 'e', "queued bytes read");

    // The end of the stream counts as readable; the read then reports it.
    CO_CHECK(co_await out.closeWrite(), "close write");
    CO_CHECK(co_await withTimeout(in.waitReadable(), 2s, what), "wait at end of stream");
    n = co_await in.readSome(buf);
    // Zero bytes without an error is how readSome reports the end of the stream.
    CO_CHECK(n && *n == 0, "end of stream read");

    // Closing the stream ends a pending wait with an error.
    auto q = co_await tcpPair();
    if (!q) co_return fail(q.error());
    // Nothing is ever written to this pair, so the close alone can end the wait. The 20 ms let the
    // wait get going first.
    auto [pending, closed] =
        co_await (q->listener->waitReadable() && closeAfter(*q->listener, 20ms));
    CO_CHECK(!pending && closed, "wait fails on close");
    co_return Status{};
  };
  auto st = runTask(task());
  EXPECT_TRUE(st) << st.error().message();
}

// A secured connection pair over loopback.
struct SecurePair {
  std::unique_ptr<SecureConn> initiator, responder;
};

// Connects over TCP and runs both handshakes at the same time. They cannot run one after the
// other, because each side waits for messages from the other.
Task<Result<SecurePair>> securePair() {
  auto p = co_await tcpPair();
  if (!p) co_return fail(p.error());
  const PrivateKey keyA = testsupport::keyFromSeedByte(1);
  const PrivateKey keyB = testsupport::keyFromSeedByte(2);
  // The initiator insists on the identity behind keyB, while the responder gets an empty optional
  // and takes whoever proves a key.
  std::optional<PeerId> expectB = PeerId::fromPublicKey(keyB.publicKey());
  std::optional<PeerId> anyPeer;
  // Both muxer lists stay empty, as do the leftover bytes, since no negotiation has read from
  // these streams before.
  std::vector<std::string> muxersA, muxersB;
  Bytes noneA, noneB;
  std::unique_ptr<AsyncStream> rawA = std::move(p->dialer);
  std::unique_ptr<AsyncStream> rawB = std::move(p->listener);
  auto [a, b] =
      co_await (secureHandshake(std::move(rawA), std::move(noneA), noise::Role::kInitiator, keyA,
                                std::move(expectB), std::move(muxersA)) &&
                secureHandshake(std::move(rawB), std::move(noneB), noise::Role::kResponder, keyB,
                                std::move(anyPeer), std::move(muxersB)));
  if (!a) co_return fail(a.error());
  if (!b) co_return fail(b.error());
  co_return SecurePair{std::move(*a), std::move(*b)};
}

// Cycles through the piece sizes and then closes the write side, which is what lets readAll
// finish. One cycle is 436225 bytes, so 800000 bytes take a full cycle and then 1, 700, 65519,
// 70000 and a last piece cut from 300000 to 227555. The caller's data must outlive the call, as
// only a view is kept.
Task<Status> writeInPieces(AsyncStream& s, BytesView data) {
  // Sizes that end frames (and the 256 KiB write chunks) at every kind of boundary.
  static constexpr size_t kPieces[] = {1, 700, 65519, 70000, 300000, 5};
  for (size_t i = 0; !data.empty(); ++i) {
    const size_t n = std::min(data.size(), kPieces[i % std::size(kPieces)]);
    auto st = co_await s.write(data.first(n));
    if (!st) co_return st;
    data = data.subspan(n);
  }
  co_return co_await s.closeWrite();
}

// Reads to the end as the muxer does: wait for bytes, then read into a buffer of `size`.
Task<Result<Bytes>> readAll(AsyncStream& s, size_t size) {
  // `size` must be at least 1: a read into an empty buffer could return 0 and pass for the end of
  // the stream.
  Bytes got, buf(size);
  for (;;) {
    // The wait must also complete for bytes that are already decrypted and held by the connection.
    // If it looked at the socket alone, a one-byte reader would hang after the first byte of the
    // last frame.
    auto ready = co_await s.waitReadable();
    if (!ready) co_return fail(ready.error());
    auto n = co_await s.readSome(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return got;
    // Only the first *n bytes are new; the rest of `buf` is left from earlier reads.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(SecureConn, ReadsArriveIntactWithAnyBufferSize) {
  // Buffer sizes on both sides of each change in the read path. 32767 is one byte short of the
  // in-place size, 40000 is less than a frame filled by the 65519-byte piece, and 1 MiB is more
  // than the whole 800000-byte transfer.
  struct Case {
    const char* name;
    size_t bufferSize;
  };
  const Case cases[] = {
      {"one byte", 1},
      {"negotiation-sized", 1024},
      {"just below the in-place size", 32 * 1024 - 1},
      {"in place, smaller than a frame", 40000},
      {"in place, a frame and a half", 100000},
      {"muxer-sized", 256 * 1024},
      {"larger than the largest read", 1024 * 1024},
  };
  // The fixed seed gives the same bytes on every run. Random content makes a swapped or repeated
  // block show up, which a constant fill would hide.
  Bytes data(800 * 1000);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = c.bufferSize;
    // Data and size come in as parameters, not captures: a coroutine's frame keeps its parameters,
    // while captures live in the lambda object. `data` is still a reference, valid because runTask
    // finishes before the vector goes away.
    auto task = [](const Bytes& data, size_t size) -> Task<Status> {
      auto p = co_await securePair();
      if (!p) co_return fail(p.error());
      // Writer and reader have to overlap. The data may not fit into the socket buffers, and a
      // write with nobody reading could then wait forever.
      auto [wrote, got] =
          co_await (writeInPieces(*p->initiator, data) && readAll(*p->responder, size));
      if (!wrote) co_return wrote;
      if (!got) co_return fail(got.error());
      // Checked before the content, so a truncated stream is reported with the number of bytes
      // that did arrive.
      CO_CHECK(got->size() == data.size(), "length " + std::to_string(got->size()));
      CO_CHECK(*got == data, "content");
      co_return Status{};
    };
    auto st = runTask(task(data, size));
    EXPECT_TRUE(st) << st.error().message();
  }
}

// The dialer proposes Noise and sends its first handshake message in the same write; the
// listener negotiates as usual and hands what followed the proposal to its handshake. A
// listener that refuses Noise fails the dialer with the refusal, not a garbled handshake.
TEST(SecureConn, LazySelectionOfNoise) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    auto task = [](bool accept) -> Task<Status> {
      auto p = co_await tcpPair();
      if (!p) co_return fail(p.error());
      const PrivateKey keyA = testsupport::keyFromSeedByte(1);
      const PrivateKey keyB = testsupport::keyFromSeedByte(2);
      std::unique_ptr<AsyncStream> rawA = std::move(p->dialer);
      std::unique_ptr<TcpStream> rawB = std::move(p->listener);
      // Owns its stream, key and expected peer by value, so they live in the coroutine frame for
      // the whole handshake.
      auto dial = [](std::unique_ptr<AsyncStream> raw, PrivateKey key,
                     PeerId expected) -> Task<Result<std::unique_ptr<SecureConn>>> {
        std::optional<mss::Dialer> selection;
        // Noise is the only protocol on offer, so a refusal leaves nothing to fall back to and has
        // to surface as an error.
        selection.emplace(std::vector<std::string>{std::string(noise::kNoiseProtocolId)},
                          mss::Dialer::Options{.lazy = true});
        co_return co_await secureHandshake(std::move(raw), {}, noise::Role::kInitiator, key,
                                           std::move(expected), {}, std::move(selection));
      };
      auto answer = [](std::unique_ptr<TcpStream> raw, PrivateKey key,
                       bool accept) -> Task<Result<std::unique_ptr<SecureConn>>> {
        mss::Listener::Matcher match = [accept](std::string_view id) {
          return accept && id == noise::kNoiseProtocolId;
        };
        // Negotiation borrows the stream; it is moved into the handshake only once this has
        // finished.
        auto neg = co_await negotiateInbound(*raw, std::move(match));
        if (!neg) co_return fail(neg.error());
        // The negotiation may have read past the proposal into the first handshake message.
        // Without the leftover bytes the responder would wait for data that has already left the
        // socket.
        co_return co_await secureHandshake(std::move(raw), std::move(neg->leftover),
                                           noise::Role::kResponder, key, std::nullopt, {});
      };
      auto [a, b] =
          co_await (dial(std::move(rawA), keyA, PeerId::fromPublicKey(keyB.publicKey())) &&
                    answer(std::move(rawB), keyB, accept));
      if (!accept) {
        // The kind matters: kNotFound tells a refused protocol from a broken connection or a
        // failed handshake.
        CO_CHECK(!a && a.error().is(ErrorKind::kNotFound), "dialer sees the refusal");
        CO_CHECK(!b, "listener fails on the handshake bytes");
        co_return Status{};
      }
      if (!a) co_return fail(a.error());
      if (!b) co_return fail(b.error());
      const Bytes hello = {'h', 'i'};
      // The first two piece sizes are 1 and 700, so "hi" travels as two one-byte writes.
      auto [wrote, got] = co_await (writeInPieces(**a, hello) && readAll(**b, 1024));
      if (!wrote) co_return wrote;
      if (!got) co_return fail(got.error());
      CO_CHECK(*got == hello, "content");
      co_return Status{};
    };
    auto st = runTask(task(accept));
    EXPECT_TRUE(st) << st.error().message();
  }
}

// The serving side of a stream: throws away what arrives and closes its own direction after the
// peer's end or an error. It holds a shared_ptr because it runs detached, with no caller to keep
// the stream alive.
Task<void> drainAndClose(std::shared_ptr<MuxedStream> s) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
  }
  (void)co_await s->closeWrite();
}

// Suspends only this coroutine. The connections on the same context keep running, which a blocking
// sleep would prevent.
Task<Status> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return Status{};
}

TEST(YamuxConn, TransferBuffersAreFreedOnceQuiet) {
  auto task = []() -> Task<Status> {
    auto p = co_await securePair();
    if (!p) co_return fail(p.error());
    auto ex = co_await asio::this_coro::executor;
    auto dialer = YamuxConn::create(std::move(p->initiator), yamux::Role::kClient);
    auto listener = YamuxConn::create(std::move(p->responder), yamux::Role::kServer);
    YamuxConn::InboundHandler serve = [ex](std::shared_ptr<MuxedStream> s) {
      // The handler is a plain function and cannot await, so the draining runs as its own
      // coroutine on the captured executor.
      asio::co_spawn(ex, drainAndClose(std::move(s)), asio::detached);
    };
    YamuxConn::InboundHandler refuse = [](std::shared_ptr<MuxedStream>) {};
    YamuxConn::ClosedHandler ignore = [](const Error&) {};
    // Copied before `ignore` is moved into the listener's start call below.
    YamuxConn::ClosedHandler ignoreToo = ignore;
    listener->start(std::move(serve), std::move(ignore));
    dialer->start(std::move(refuse), std::move(ignoreToo));

    auto s = co_await dialer->openStream();
    if (!s) co_return fail(s.error());
    const Bytes data(3 * 1024 * 1024, 0x42);
    CO_CHECK(co_await (*s)->write(data), "write");
    CO_CHECK(co_await (*s)->closeWrite(), "close write");
    Bytes buf(16);
    // Doubles as a barrier: the peer closes its direction only after reading to the end, so once 0
    // comes back the burst is over and the buffers have just been in use.
    auto n = co_await (*s)->readSome(buf);
    CO_CHECK(n && *n == 0, "the peer drained the stream and closed it");
    CO_CHECK(dialer->bufferBytes() > 0 && listener->bufferBytes() > 0, "buffers while busy");

    // Has to be longer than the quiet time after which the connections free their buffers; raising
    // that time means raising this one.
    CO_CHECK(co_await sleepFor(1500ms), "sleep");
    CO_CHECK(dialer->bufferBytes() == 0, "dialer buffers after a quiet spell");
    CO_CHECK(listener->bufferBytes() == 0, "listener buffers after a quiet spell");
    dialer->close();
    listener->close();
    co_return Status{};
  };
  auto st = runTask(task());
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace p2p::net
