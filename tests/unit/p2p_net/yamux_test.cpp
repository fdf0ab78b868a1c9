/*
 * Drives the yamux session state machine and its 12-byte header codec without sockets, threads or
 * a real clock: the time is an argument and the wire is a queue of bytes. Output taken from one
 * Session is passed to receive() of another, which may queue events and replies; neither moves
 * until a test moves it. A client and a server joined in memory cover whole conversations, while
 * single sessions fed with literal hex pin down exact frames. Events stay queued until drained, so
 * tests often drain them first to see just what the next step causes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "p2p/base/encoding.hpp"
#include "p2p/net/yamux_frame.hpp"
#include "p2p/net/yamux_session.hpp"

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;

// Far from the clock's epoch, so a default TimePoint{} cannot be mistaken for a time used in a
// test.
const TimePoint kT0 = TimePoint{} + 1000h;

// A zero interval turns keep-alive off. With it on, a session queues a ping as soon as it is
// created, which would come first in every comparison of exact output.
Config quiet() {
  Config c;
  c.keepAliveInterval = Clock::duration::zero();
  return c;
}

std::string hex(BytesView b) { return hexEncode(b); }
Bytes unhex(std::string_view s) { return hexDecode(s).value(); }

// Moves everything `from` wants to send into `to`, without copying through a temporary.
void transfer(Session& from, Session& to, TimePoint now) {
  // Loops because one peek need not show the whole queue. The view points into the queue of
  // `from`, so it is consumed only after `to` has received it. Replies stay queued in `to`.
  while (from.outgoingSize() > 0) {
    const BytesView v = from.peekOutgoing();
    to.receive(v, now);
    from.consumeOutgoing(v.size());
  }
}

// Empties the event queue. Taking an inbound-stream event also counts as accepting that stream and
// frees its place in the accept backlog.
std::vector<Event> events(Session& s) {
  std::vector<Event> out;
  while (auto e = s.nextEvent()) out.push_back(std::move(*e));
  return out;
}

// The default stream 0 finds events about the session as a whole, such as kSessionClosed.
bool has(const std::vector<Event>& evs, Event::Kind kind, uint32_t stream = 0) {
  return std::any_of(evs.begin(), evs.end(),
                     [&](const Event& e) { return e.kind == kind && e.stream == stream; });
}

// Reads whatever is buffered; stops at "nothing yet", end of stream or an error.
std::string readAvailable(Session& s, uint32_t id, TimePoint now) {
  // Reading frees receive window and may queue a window update in `s`, so a blocked writer moves
  // on only after the caller transfers that output. An error is swallowed here; tests that care
  // about it call read() themselves.
  std::string out;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto n = s.read(id, buf, now);
    if (!n || *n == 0) break;
    out.append(buf.begin(), buf.begin() + *n);
  }
  return out;
}

// A client and a server wired back to back in memory.
struct Pair {
  explicit Pair(Config c = quiet(), Config s = quiet())
      : client(Role::kClient, kT0, c), server(Role::kServer, kT0, s) {}

  void pump(TimePoint now) {
    // Each round goes both ways, so replies to the client's frames travel back in the same round.
    // The cap of 100 rounds keeps two sessions that answer each other endlessly from hanging the
    // test; whatever is left then stays queued.
    for (int i = 0; i < 100 && (client.outgoingSize() > 0 || server.outgoingSize() > 0); ++i) {
      transfer(client, server, now);
      transfer(server, client, now);
    }
  }
  void pump() { pump(kT0); }

  Session client;
  Session server;
};

// Repeatable pseudo-random bytes from a linear congruential generator; the unsigned arithmetic
// wraps by design. The top byte is used because the low bits of such a generator repeat after
// short periods. Different seeds give different bytes, so data that lands on the wrong stream is
// noticed.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Fields are big-endian: version (1 byte), type (1), flags (2), stream (4), length (4). So 00 02
// 0002 00000000 01020304 is a ping with ACK on stream 0 and value 0x01020304. In the last case RST
// and FIN, 8 and 4, combine to 000c, and both 32-bit fields are near or at their maximum.
TEST(YamuxFrame, EncodesAndDecodesHeaders) {
  struct Case {
    FrameHeader h;
    std::string_view hex;
  } cases[] = {
      {{FrameType::kWindowUpdate, kFlagSyn, 1, 0}, "000100010000000100000000"},
      {{FrameType::kData, 0, 1, 5}, "000000000000000100000005"},
      {{FrameType::kPing, kFlagAck, 0, 0x01020304}, "000200020000000001020304"},
      {{FrameType::kGoAway, 0, 0, 1}, "000300000000000000000001"},
      {{FrameType::kWindowUpdate, kFlagRst | kFlagFin, 0xfffffffe, 0xffffffff},
       "0001000cfffffffeffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    const EncodedHeader e = encodeHeader(c.h);
    EXPECT_EQ(hex(e), c.hex);
    // Decoding the encoded bytes must give back the same header, so the two directions cannot
    // drift apart.
    EXPECT_EQ(decodeHeader(e).value(), c.h);
  }
}

// The inputs are version 1, type 4 (one past GoAway, the last known type) and type 0xff.
TEST(YamuxFrame, RejectsBadVersionAndType) {
  for (std::string_view in :
       {"010000000000000100000000", "000400000000000100000000", "00ff00000000000100000000"}) {
    SCOPED_TRACE(std::string(in));
    const Bytes b = unhex(in);
    // The fixed-size span puts the length check on the caller; each literal here is exactly 12
    // bytes.
    auto h = decodeHeader(std::span<const uint8_t, kHeaderSize>(b.data(), kHeaderSize));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ErrorKind::kProtocol);
  }
}

// The exact bytes of a stream's life, checked by hand against the frame layout.
TEST(YamuxSession, WireBytesOfAStream) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  EXPECT_EQ(id, 1u);
  // WindowUpdate, SYN, stream 1, delta 0: what js sends to open a stream.
  EXPECT_EQ(hex(p.client.takeOutgoing()), "000100010000000100000000");

  p.server.receive(unhex("000100010000000100000000"), kT0);
  // Accepted at once with WindowUpdate ACK, delta 0.
  EXPECT_EQ(hex(p.server.takeOutgoing()), "000100020000000100000000");

  EXPECT_EQ(p.client.write(id, asBytes("hello")).value(), 5u);
  EXPECT_EQ(hex(p.client.takeOutgoing()), "000000000000000100000005" + hex(asBytes("hello")));
  // Half-closing is a window update of delta 0 that carries FIN (0004), not an empty data frame.
  ASSERT_TRUE(p.client.closeWrite(id));
  EXPECT_EQ(hex(p.client.takeOutgoing()), "000100040000000100000000");
  // Only our direction was closed, so the stream still exists and can be reset. The code 3 travels
  // in the length field of the RST frame.
  p.client.reset(id, 3);
  EXPECT_EQ(hex(p.client.takeOutgoing()), "000100080000000100000003");

  // The first ping carries the value 0, in the length field.
  EXPECT_TRUE(p.server.ping(kT0));
  EXPECT_EQ(hex(p.server.takeOutgoing()), "000200010000000000000000");
  p.server.goAway();
  EXPECT_EQ(hex(p.server.takeOutgoing()), "000300000000000000000000");

  // The server opens even IDs; a larger initial window rides on the SYN (1 MiB - 256 KiB).
  Config big = quiet();
  big.initialWindow = 1024 * 1024;
  Session server(Role::kServer, kT0, big);
  EXPECT_EQ(server.openStream().value(), 2u);
  // 1048576 - 262144 = 786432, which is 0x000c0000. The peer assumes 256 KiB to begin with, so
  // only the difference is announced.
  EXPECT_EQ(hex(server.takeOutgoing()), "0001000100000002000c0000");
  server.receive(unhex("000100010000000300000000"), kT0);
  // Accepting a stream announces the same extra window, this time on the ACK.
  EXPECT_EQ(hex(server.takeOutgoing()), "0001000200000003000c0000");
}

// A request and a response over one stream. The client writes and half-closes before the server
// has even seen the SYN, so neither step may wait for the acknowledgement.
TEST(YamuxSession, OpenAcceptExchangeAndHalfClose) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  ASSERT_EQ(p.client.write(id, asBytes("request")).value(), 7u);
  ASSERT_TRUE(p.client.closeWrite(id));
  p.pump();

  auto se = events(p.server);
  EXPECT_TRUE(has(se, Event::Kind::kInboundStream, id));
  EXPECT_TRUE(has(se, Event::Kind::kReadable, id));
  EXPECT_TRUE(has(se, Event::Kind::kRemoteClosed, id));
  EXPECT_EQ(readAvailable(p.server, id, kT0), "request");
  std::vector<uint8_t> buf(16);
  // readAvailable has already run into the end once; the end is reported again on each further
  // read rather than turning into another error.
  auto eof = p.server.read(id, buf, kT0);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::kEndOfStream);
  EXPECT_TRUE(p.client.streamInfo(id)->acknowledged);

  // The other direction stays open after the client's FIN.
  ASSERT_EQ(p.server.write(id, asBytes("response")).value(), 8u);
  ASSERT_TRUE(p.server.closeWrite(id));
  EXPECT_EQ(p.server.streamCount(), 0u);  // both FINs, buffer drained: finished
  // The server has forgotten the stream, yet its response and FIN are still in the outgoing queue
  // and have to reach the client.
  p.pump();
  EXPECT_EQ(readAvailable(p.client, id, kT0), "response");
  EXPECT_EQ(p.client.streamCount(), 0u);
  // A finished stream still reads as ended, not as an unknown stream, so a reader that comes late
  // sees a normal end.
  auto again = p.client.read(id, buf, kT0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kEndOfStream);
  // Writing after our own FIN is refused.
  EXPECT_FALSE(p.server.write(id, asBytes("x")));
}

// The side that resets forgets the stream at once. The other side drops its buffered bytes but
// keeps the stream until a read has reported the reset, so the reader learns why its data ended.
TEST(YamuxSession, ResetReachesThePeerAndDropsBufferedData) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  ASSERT_TRUE(p.client.write(id, asBytes("unread")));
  p.pump();
  // Drained so that the reset is the only event left to find below.
  events(p.server);
  EXPECT_EQ(p.server.bufferedBytes(), 6u);

  p.client.reset(id, 42);
  EXPECT_FALSE(p.client.streamInfo(id));
  p.pump();
  auto se = events(p.server);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].kind, Event::Kind::kStreamReset);
  EXPECT_EQ(se[0].code, 42u);
  EXPECT_EQ(p.server.bufferedBytes(), 0u);
  EXPECT_TRUE(p.server.streamInfo(id)->reset);

  std::vector<uint8_t> buf(16);
  auto r = p.server.read(id, buf, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), make_error_code(Errc::kStreamReset));
  // Seen once, the stream is gone; resetting it again sends nothing.
  EXPECT_EQ(p.server.streamCount(), 0u);
  p.server.reset(id);
  EXPECT_EQ(p.server.outgoingSize(), 0u);
  EXPECT_FALSE(p.client.write(id, asBytes("late")));
}

// A slow reader: the writer stops at the 256 KiB window and resumes as the reader frees it.
TEST(YamuxSession, SendWindowStopsWriterUntilReaderCatchesUp) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  const std::string data = pattern(1024 * 1024, 1);
  // A write may take just part of the data and returns how much. Here that is 262144 of 1048576
  // bytes, one full window.
  size_t sent = p.client.write(id, asBytes(data)).value();
  EXPECT_EQ(sent, kInitialWindow);
  // Zero means blocked and is not an error; a kWritable event later says when to try again.
  EXPECT_EQ(p.client.write(id, asBytes(data).subspan(sent)).value(), 0u);
  p.pump();
  events(p.server);
  EXPECT_EQ(p.server.bufferedBytes(), kInitialWindow);

  // Less than half the window read: no update yet, the writer stays blocked.
  std::vector<uint8_t> buf(100 * 1024);
  // 102400 bytes are less than half the window (131072), so no update is due. The next read takes
  // the remaining 159744, passes the half and queues one.
  ASSERT_EQ(p.server.read(id, buf, kT0).value(), buf.size());
  EXPECT_EQ(p.server.outgoingSize(), 0u);

  std::string got(reinterpret_cast<const char*>(buf.data()), buf.size());
  while (got.size() < data.size()) {
    got += readAvailable(p.server, id, kT0);
    p.pump();
    auto ce = events(p.client);
    // Once all data is handed over nobody is blocked, so no kWritable is expected in the final
    // round.
    if (sent < data.size()) {
      ASSERT_TRUE(has(ce, Event::Kind::kWritable, id));
      sent += p.client.write(id, asBytes(data).subspan(sent)).value();
      p.pump();
    }
    // The receiver never holds more than one window, however slow its reader is; this is what
    // bounds its memory.
    ASSERT_LE(p.server.bufferedBytes(), kInitialWindow);
  }
  EXPECT_EQ(got, data);
}

// Window growth follows the measured round-trip time: a reader that frees the window within
// two round trips doubles it up to the maximum; a slow one keeps the initial window; growth
// stops at the session-wide budget.
TEST(YamuxSession, AutoTuningGrowsWindowForFastReader) {
  // `step` is how long the reader takes to free a window, against a round trip of 10 ms. 1 ms is
  // well inside two round trips, so the window doubles; 100 ms is beyond the 20 ms, so it stays.
  // With a budget of 1 MiB it grows from 256 to 512 to 1024 KiB and stops there.
  struct Case {
    const char* name;
    Clock::duration step;
    uint64_t sessionBudget;
    uint32_t want;
  } cases[] = {
      {"fast reader", 1ms, Config::kDefaultMaxSessionWindow, Config::kDefaultMaxWindow},
      {"slow reader", 100ms, Config::kDefaultMaxSessionWindow, kInitialWindow},
      {"session budget", 1ms, 1024 * 1024, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the server needs the round-trip time, because the receiving side is the one that tunes
    // its window.
    Config serverConfig;  // keep-alive on: the server pings at once
    serverConfig.maxSessionWindow = c.sessionBudget;
    Pair p(quiet(), serverConfig);
    // The ping takes 10 ms there and back.
    transfer(p.server, p.client, kT0 + 5ms);
    // The ping was queued at kT0 and its pong arrives at kT0 + 10 ms. The two directions are moved
    // by hand because pump() uses a single time for both.
    transfer(p.client, p.server, kT0 + 10ms);
    ASSERT_EQ(p.server.rtt(), 10ms);

    // Time continues from the pong; starting again at kT0 would make the clock run backwards.
    TimePoint now = kT0 + 10ms;
    const uint32_t id = p.client.openStream().value();
    p.pump(now);
    const std::string chunk(4 * 1024 * 1024, 'x');
    // Each round fills the window until the writer is blocked, lets `step` pass and then empties
    // the buffer.
    for (int round = 0; round < 12; ++round) {
      while (p.client.write(id, asBytes(chunk)).value() > 0) p.pump(now);
      now += c.step;
      readAvailable(p.server, id, now);
      p.pump(now);
      ASSERT_LE(p.server.bufferedBytes(), Config::kDefaultMaxWindow);
    }
    EXPECT_EQ(p.server.streamInfo(id)->receiveWindow, c.want);
    // The writer holds more than half the grown window: the grant went out on the wire.
    EXPECT_GT(p.client.streamInfo(id)->sendWindow, c.want / 2);
  }
}

// The server echoes while 200 streams share one session, in a loop that never blocks on a single
// stream. All SYNs arrive before the server drains its first event, so the default limits for
// unacknowledged streams and for the accept backlog must stay at 200 or more.
TEST(YamuxSession, TwoHundredConcurrentStreamsEcho) {
  Pair p;
  constexpr int kStreams = 200;
  std::map<uint32_t, std::string> want, toSend, echoed;
  // Streams 0, 50, 100 and 150 carry 614400 bytes, more than two windows; the others carry between
  // 1037 and 8363.
  for (int i = 0; i < kStreams; ++i) {
    const uint32_t id = p.client.openStream().value();
    // Every 50th stream carries more than a window, to interleave blocked and free streams.
    want[id] = toSend[id] = pattern(i % 50 == 0 ? 600 * 1024 : 1000 + i * 37, id);
  }
  std::map<uint32_t, std::string> serverPending;  // echo bytes the window did not take yet
  std::map<uint32_t, bool> serverFin;
  std::map<uint32_t, std::string> clientGot;
  // The bound turns a stalled transfer into a failed size check below instead of an endless loop.
  for (int iter = 0; iter < 2000 && echoed.size() < want.size(); ++iter) {
    for (auto& [id, rest] : toSend) {
      if (rest.empty()) continue;
      // Removes just what the session took. A blocked stream takes 0 bytes and is tried again in
      // the next round.
      rest.erase(0, p.client.write(id, asBytes(rest)).value());
      // FIN may follow only after the last byte was taken, or the rest could no longer be written.
      if (rest.empty()) {
        ASSERT_TRUE(p.client.closeWrite(id));
      }
    }
    p.pump();
    for (const Event& e : events(p.server)) {
      // The bare index creates an empty entry, which puts the stream on the echo list.
      if (e.kind == Event::Kind::kInboundStream) serverPending[e.stream];
    }
    for (auto& [id, pending] : serverPending) {
      // After both FINs the server may have forgotten the stream, and write() would then fail and
      // leave value() without a value.
      if (serverFin[id]) continue;
      pending += readAvailable(p.server, id, kT0);
      pending.erase(0, p.server.write(id, asBytes(pending)).value());
      auto info = p.server.streamInfo(id);
      // Closing needs the client's FIN, an empty receive buffer and no echo bytes left over. If
      // one of them were missing, the echo would be cut short.
      if (info && info->remoteClosed && info->readable == 0 && pending.empty() && !serverFin[id]) {
        serverFin[id] = true;
        ASSERT_TRUE(p.server.closeWrite(id));
      }
    }
    p.pump();
    for (auto& [id, w] : want) {
      if (echoed.contains(id)) continue;
      std::string& got = clientGot[id];
      got += readAvailable(p.client, id, kT0);
      // readAvailable does not tell "nothing yet" from the end of the stream, so one more read
      // asks. It cannot swallow a data byte, because the buffer was just emptied and nothing has
      // been transferred since.
      std::vector<uint8_t> probe(1);
      auto r = p.client.read(id, probe, kT0);
      if (!r && r.error().kind() == ErrorKind::kEndOfStream) echoed[id] = got;
    }
  }
  ASSERT_EQ(echoed.size(), want.size());
  // Each pattern is seeded with its stream ID, so bytes echoed on the wrong stream do not match.
  for (const auto& [id, w] : want) EXPECT_EQ(echoed[id], w) << "stream " << id;
  EXPECT_EQ(p.client.streamCount(), 0u);
  EXPECT_EQ(p.server.streamCount(), 0u);
}

// The server answers on receipt and the client takes the difference on the clock values it is
// given: sent at 0, pong received at 30 ms. The 10 ms at which the server saw the ping play no
// part.
TEST(YamuxSession, PingMeasuresRoundTripTime) {
  Pair p;
  ASSERT_TRUE(p.client.ping(kT0));
  EXPECT_FALSE(p.client.ping(kT0));  // one at a time
  transfer(p.client, p.server, kT0 + 10ms);
  transfer(p.server, p.client, kT0 + 30ms);
  auto ce = events(p.client);
  ASSERT_EQ(ce.size(), 1u);
  EXPECT_EQ(ce[0].kind, Event::Kind::kPingRtt);
  EXPECT_EQ(ce[0].rtt, 30ms);
  EXPECT_EQ(p.client.rtt(), 30ms);
  // A pong nobody asked for is ignored.
  p.client.receive(unhex("000200020000000000000007"), kT0 + 40ms);
  // The value 7 belongs to no ping that is waiting. It gives no event, leaves the session open and
  // does not count as a measurement.
  EXPECT_TRUE(events(p.client).empty());
  EXPECT_FALSE(p.client.isClosed());
}

// Walks through two keep-alive rounds with a hand-fed peer. The owner has to call tick() at the
// time nextTimeout() names, since the session has no timer of its own.
TEST(YamuxSession, KeepAlivePingsAndTimesOut) {
  Session s(Role::kClient, kT0, Config{});
  // The first ping goes out at once.
  EXPECT_EQ(hex(s.takeOutgoing()), "000200010000000000000000");
  // With a ping under way, the next deadline is the one for its pong, 10 s after sending.
  EXPECT_EQ(s.nextTimeout(), kT0 + 10s);
  s.receive(unhex("000200020000000000000000"), kT0 + 1s);
  // Once answered, the deadline becomes the next ping, 30 s after the first one.
  EXPECT_EQ(s.nextTimeout(), kT0 + 30s);
  s.tick(kT0 + 30s);
  // The ping value counts up, so a late pong to an earlier ping can be told from the current one.
  EXPECT_EQ(hex(s.takeOutgoing()), "000200010000000000000001");
  // Incoming traffic proves the peer alive even while the pong is late.
  s.receive(unhex("000200010000000000000063"), kT0 + 35s);
  // The ping left at 30 s, so silence would have been fatal at 40 s. The peer's own ping at 35 s
  // moved that limit to 45 s, which is why 41 s passes and 45 s closes the session.
  s.tick(kT0 + 41s);
  EXPECT_FALSE(s.isClosed());
  s.tick(kT0 + 45s);
  ASSERT_TRUE(s.isClosed());
  EXPECT_EQ(s.closeReason()->kind(), ErrorKind::kTimeout);
  // A closed session has nothing left to wait for, so the driver gets no time to arm a timer with.
  EXPECT_FALSE(s.nextTimeout());
}

// Code 0 announces an orderly end: neither side may open streams any more, but those already open
// carry on. Another code ends the session at once, together with its streams.
TEST(YamuxSession, GoAwayNormalStopsNewStreamsOnly) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  p.pump();
  events(p.server);
  p.client.goAway();
  p.pump();
  auto se = events(p.server);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].kind, Event::Kind::kGoAway);
  EXPECT_EQ(se[0].code, 0u);
  // Both the side that sent GoAway and the side that received it refuse to open.
  for (Session* s : {&p.client, &p.server}) {
    auto r = s->openStream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), make_error_code(Errc::kGoingAway));
  }
  // The open stream still carries data.
  ASSERT_TRUE(p.server.write(id, asBytes("still here")));
  p.pump();
  EXPECT_EQ(readAvailable(p.client, id, kT0), "still here");

  p.server.goAway(GoAwayCode::kInternalError);
  EXPECT_TRUE(p.server.isClosed());
  EXPECT_EQ(hex(p.server.takeOutgoing()), "000300000000000000000002");
  // takeOutgoing above removed the frame from the server's queue, so the client is fed the same
  // bytes by hand.
  p.client.receive(unhex("000300000000000000000002"), kT0);
  ASSERT_TRUE(p.client.isClosed());
  EXPECT_EQ(p.client.closeReason()->code(), make_error_code(Errc::kRemoteGoAway));
  EXPECT_TRUE(has(events(p.client), Event::Kind::kSessionClosed));
  EXPECT_FALSE(p.client.write(id, asBytes("x")));
}

// How the transport's end is judged depends on what came before it. Without a GoAway it is an
// unexpected end; after a normal one it is an orderly close.
TEST(YamuxSession, TransportEndClosesSession) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  p.client.transportClosed();
  // The SYN from openStream was still queued. Output is dropped when the transport is gone, as
  // there is nowhere left to send it.
  EXPECT_EQ(p.client.outgoingSize(), 0u);
  EXPECT_EQ(p.client.closeReason()->kind(), ErrorKind::kUnexpectedEof);
  EXPECT_FALSE(p.client.read(id, std::span<uint8_t>(), kT0));

  p.server.goAway();
  p.server.transportClosed();
  EXPECT_EQ(p.server.closeReason()->kind(), ErrorKind::kEndOfStream);
}

// Hostile or broken input ends the session with GoAway(protocol error), never a crash; the
// input is also fed one byte at a time to exercise the incremental parser.
TEST(YamuxSession, MalformedInputIsAProtocolError) {
  const std::string syn1 = "000100010000000100000000";
  // Length 0x00040001 is 262145, one byte more than the 256 KiB window, and it is refused from the
  // header alone, as no payload follows. The same goes for 0xffffffff, even on a stream that does
  // not exist. A server owns the even IDs, so a SYN for stream 2 from the client is an error, and
  // so is a second SYN for a stream that is open.
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"bad version", "010000000000000100000000"},
      {"unknown type", "000400000000000000000000"},
      {"data beyond window", syn1 + "000000000000000100040001"},
      {"huge length", syn1 + "0000000000000001ffffffff"},
      {"huge length, unknown stream", "0000000000000009ffffffff"},
      {"data on stream 0", "000000000000000000000001ff"},
      {"duplicate SYN", syn1 + syn1},
      {"SYN with our parity", "000100010000000200000000"},
  };
  for (const auto& c : cases) {
    for (bool byteWise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteWise ? " (byte-wise)" : ""));
      Session s(Role::kServer, kT0, quiet());
      const Bytes in = unhex(c.in);
      if (byteWise) {
        // A header has to be pieced together over 12 calls. Some inputs are fatal before their
        // last byte, so the session also has to put up with the bytes that follow.
        for (uint8_t b : in) s.receive(BytesView(&b, 1), kT0);
      } else {
        s.receive(in, kT0);
      }
      ASSERT_TRUE(s.isClosed());
      EXPECT_EQ(s.closeReason()->kind(), ErrorKind::kProtocol);
      const std::string out = hex(s.takeOutgoing());
      // Only the end is compared, because cases starting with a valid SYN have an ACK queued
      // before the GoAway.
      EXPECT_TRUE(out.ends_with("000300000000000000000001")) << out;
      EXPECT_TRUE(has(events(s), Event::Kind::kSessionClosed));
      s.receive(unhex(syn1), kT0);  // ignored from now on
      EXPECT_EQ(s.outgoingSize(), 0u);
      EXPECT_FALSE(s.openStream());
    }
  }
}

// Frames for streams we do not know are dropped, as the other implementations do; a SYN
// reusing an old ID is refused, since IDs are never reused.
TEST(YamuxSession, UnknownStreamsAreIgnoredAndIdsNotReused) {
  Session s(Role::kServer, kT0, quiet());
  s.receive(unhex("000000000000000700000003"
                  "616263"
                  "00010000000000070000ffff"),
            kT0);
  // The three payload bytes (616263) of the unknown stream must be skipped exactly. Otherwise the
  // following window update would be parsed from the wrong offset and end the session.
  EXPECT_FALSE(s.isClosed());
  EXPECT_EQ(s.outgoingSize(), 0u);
  EXPECT_TRUE(events(s).empty());

  s.receive(unhex("000100010000000500000000"), kT0);  // opens 5
  // Throws away the ACK for stream 5, so the next comparison sees the RST alone.
  s.takeOutgoing();
  s.reset(5);
  EXPECT_EQ(hex(s.takeOutgoing()), "000100080000000500000000");
  // Late data for 5 is dropped quietly; a new SYN for 3 or 5 is refused.
  s.receive(unhex("000000000000000500000001ff"), kT0);
  EXPECT_EQ(s.outgoingSize(), 0u);
  s.receive(unhex("000100010000000300000000"), kT0);
  // Stream 3 was never opened, but it is below 5, the highest ID seen, and counts as used. That
  // costs only this stream an RST, while a second SYN for a live stream ends the session.
  EXPECT_EQ(hex(s.takeOutgoing()), "000100080000000300000000");
  EXPECT_FALSE(s.isClosed());
  EXPECT_EQ(s.streamCount(), 0u);
}

// Limits of the accepting side answer the extra stream with a reset; the limit of the opening side
// makes openStream fail for now, without sending anything.
TEST(YamuxSession, StreamLimitsRefuseOrDefer) {
  {
    SCOPED_TRACE("inbound limit and accept backlog refuse with RST");
    Config server = quiet();
    server.maxInboundStreams = 3;
    server.acceptBacklog = 2;
    Pair p(quiet(), server);
    std::vector<uint32_t> ids;
    // The IDs are 1, 3 and 5. The server has not drained an event yet, so 1 and 3 fill the backlog
    // of two and 5 is refused.
    for (int i = 0; i < 3; ++i) ids.push_back(p.client.openStream().value());
    p.pump();
    auto ce = events(p.client);
    EXPECT_FALSE(has(ce, Event::Kind::kStreamReset, ids[1]));
    EXPECT_TRUE(has(ce, Event::Kind::kStreamReset, ids[2]));  // backlog full
    events(p.server);                                         // accept them
    ids.push_back(p.client.openStream().value());             // room in the backlog again
    ids.push_back(p.client.openStream().value());             // over the stream limit
    // Streams 1 and 3 are live and accepted. 7 makes the third and is allowed; 9 would be the
    // fourth and is refused, although the backlog still has room for it.
    p.pump();
    ce = events(p.client);
    EXPECT_FALSE(has(ce, Event::Kind::kStreamReset, ids[3]));
    EXPECT_TRUE(has(ce, Event::Kind::kStreamReset, ids[4]));
  }
  {
    SCOPED_TRACE("unacknowledged outbound streams defer openStream");
    Config client = quiet();
    client.maxUnackedStreams = 2;
    Pair p(client, quiet());
    ASSERT_TRUE(p.client.openStream());
    ASSERT_TRUE(p.client.openStream());
    auto r = p.client.openStream();
    // This failure is temporary: the ACKs moved by the pump below free the places, and
    // kStreamCapacity says that opening is worth another try.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kResourceLimit);
    p.pump();
    EXPECT_TRUE(has(events(p.client), Event::Kind::kStreamCapacity));
    EXPECT_TRUE(p.client.openStream());
  }
}

// The outgoing queue is capped: a writer waits for the driver to drain it.
TEST(YamuxSession, OutgoingQueueCapBlocksWritersUntilDrained) {
  Config c = quiet();
  // At 64 KiB the queue fills long before the 256 KiB send window does, so the cap alone is what
  // stops the writer here.
  c.maxOutgoingBytes = 64 * 1024;
  Session s(Role::kClient, kT0, c);
  const uint32_t id = s.openStream().value();
  const std::string data = pattern(200 * 1024, 2);
  const size_t n = s.write(id, asBytes(data)).value();
  // 65536 - 12 = 65524. Just one header comes off the cap, although the queue then holds two: that
  // of the SYN and that of the data frame.
  EXPECT_EQ(n, 64 * 1024 - kHeaderSize);
  EXPECT_EQ(s.write(id, asBytes(data).subspan(n)).value(), 0u);
  // Nothing has been drained yet, so waking the writer now would only get it another zero.
  EXPECT_TRUE(events(s).empty());
  std::vector<uint8_t> sink(s.outgoingSize());
  // The sink is as large as the queue, so this empties it and makes room for the blocked writer.
  s.readOutgoing(sink);
  auto e = events(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, Event::Kind::kWritable);
  EXPECT_GT(s.write(id, asBytes(data).subspan(n)).value(), 0u);
}

// Large writes become frames of at most 64 KiB payload, header and payload contiguous.
TEST(YamuxSession, LargeWritesBecomeFewContiguousFrames) {
  Session s(Role::kClient, kT0, quiet());
  const uint32_t id = s.openStream().value();
  // Removes the SYN, so the next peek starts at the data frame.
  s.takeOutgoing();
  const std::string data = pattern(200 * 1024, 3);
  ASSERT_EQ(s.write(id, asBytes(data).first(64 * 1024)).value(), 64u * 1024);
  BytesView front = s.peekOutgoing();
  // One view has to cover the header and all 65536 payload bytes, so a driver can send the frame
  // with a single write.
  ASSERT_EQ(front.size(), kHeaderSize + 64 * 1024);
  // The length field 0x00010000 is 65536, the largest payload put into one frame.
  EXPECT_EQ(hex(front.first(kHeaderSize)), "000000000000000100010000");
  s.consumeOutgoing(front.size());

  // 136 KiB is 139264 = 65536 + 65536 + 8192, hence the three lengths below. All 200 KiB fit into
  // the initial window, so no reader is needed.
  ASSERT_EQ(s.write(id, asBytes(data).subspan(64 * 1024)).value(), 136u * 1024);
  const Bytes out = s.takeOutgoing();
  std::vector<uint32_t> lengths;
  // Walks from header to header. This works because only data frames are queued, and their length
  // field is the payload size; in a window update it would be a delta with no bytes behind it.
  for (size_t off = 0; off < out.size();) {
    auto h = decodeHeader(std::span<const uint8_t, kHeaderSize>(out.data() + off, kHeaderSize));
    ASSERT_TRUE(h);
    lengths.push_back(h->length);
    off += kHeaderSize + h->length;
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{65536, 65536, 8192}));
}

// A bulk transfer through odd transport chunk sizes arrives intact.
TEST(YamuxSession, BulkTransferSurvivesArbitraryChunking) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  const std::string data = pattern(8 * 1024 * 1024 + 123, 4);
  // 11, 12 and 13 fall around the end of a header, and 65547 is one byte short of a full frame (12
  // + 65536). The number of sizes and the varying frame lengths shift the cuts against the frames
  // as the transfer goes on.
  const size_t cuts[] = {1, 5, 11, 12, 13, 4096, 65547, 100000};
  size_t sent = 0, cut = 0;
  std::string got;
  std::vector<uint8_t> buf(70000);
  while (got.size() < data.size()) {
    sent += p.client.write(id, asBytes(data).subspan(sent)).value();
    while (p.client.outgoingSize() > 0) {
      // Cut down to what is queued, so the buffer is filled completely and no stale bytes are
      // passed on.
      buf.resize(std::min(cuts[cut++ % std::size(cuts)], p.client.outgoingSize()));
      p.client.readOutgoing(buf);
      p.server.receive(buf, kT0);
    }
    got += readAvailable(p.server, id, kT0);
    // Carries the window updates caused by the read back to the client. Without them the writer
    // would stay blocked after the first window and the loop would not end.
    transfer(p.server, p.client, kT0);
    // A closed session would deliver nothing more, so this also keeps the loop from spinning
    // forever.
    ASSERT_FALSE(p.server.isClosed());
  }
  EXPECT_EQ(got, data);
}

// Output popped in whole chunks is exactly the output, in order, and the chunks' memory comes
// back for reuse until the driver releases it.
TEST(YamuxSession, PoppedOutputChunksCarryTheStreamAndAreReused) {
  Pair p;
  const uint32_t id = p.client.openStream().value();
  const std::string data = pattern(3 * 1024 * 1024 + 77, 5);
  std::vector<Session::OutgoingChunk> chunks;
  std::string got;
  size_t sent = 0;
  while (got.size() < data.size()) {
    sent += p.client.write(id, asBytes(data).subspan(sent)).value();
    while (p.client.outgoingSize() > 0) {
      const size_t before = p.client.outgoingSize();
      // Moves whole chunks out of the queue into `chunks`, and the return value is the number of
      // bytes moved. The chunks now hold the memory that the views below point into.
      const size_t n = p.client.popOutgoing(chunks, 256 * 1024);
      ASSERT_GT(n, 0u);
      EXPECT_EQ(p.client.outgoingSize(), before - n);
      size_t viewed = 0;
      for (const auto& c : chunks) {
        p.server.receive(c.view(), kT0);
        viewed += c.view().size();
      }
      EXPECT_EQ(viewed, n);
      // Hands the memory back only after the peer has received each view. The vector comes back
      // empty, ready for the next pop.
      p.client.recycleOutgoing(chunks);
      EXPECT_TRUE(chunks.empty());
    }
    got += readAvailable(p.server, id, kT0);
    transfer(p.server, p.client, kT0);
    ASSERT_FALSE(p.server.isClosed());
  }
  EXPECT_EQ(got, data);
  EXPECT_GT(p.client.spareBytes(), 0u);
  EXPECT_GT(p.server.spareBytes(), 0u);
  // Memory kept for reuse is bounded: it may exceed the cap of the outgoing queue by at most 1280
  // KiB, although more than 3 MiB went through.
  EXPECT_LE(p.client.spareBytes(), Config::kDefaultMaxOutgoingBytes + 1280 * 1024);
  // Spare memory is not given up by itself here; the driver decides when, for instance after a
  // quiet spell.
  p.client.releaseBuffers();
  p.server.releaseBuffers();
  EXPECT_EQ(p.client.spareBytes(), 0u);
  EXPECT_EQ(p.server.spareBytes(), 0u);
}

// A reader's lent buffer takes arriving bytes before the stream's buffer does, in order, and
// they count as read only when taken back.
TEST(YamuxSession, LentReadBufferTakesArrivingBytesInOrder) {
  {
    SCOPED_TRACE("overflow goes to the stream buffer after the lent bytes");
    Pair p;
    const uint32_t id = p.client.openStream().value();
    // The server has to know the stream before a buffer can be lent to it.
    p.pump();
    std::vector<uint8_t> lent(10);
    // The session writes into `lent` from receive(), so the vector must stay alive and keep its
    // size until the loan is taken back or returned.
    p.server.lendReadBuffer(id, lent);
    ASSERT_TRUE(p.client.write(id, asBytes("0123456789abcdefghijklmno")));
    p.pump();
    EXPECT_TRUE(has(events(p.server), Event::Kind::kReadable, id));
    // Of the 25 bytes, 10 went into the loan and 15 into the stream's buffer; lent bytes are not
    // counted as buffered.
    EXPECT_EQ(p.server.bufferedBytes(), 15u);
    ASSERT_EQ(p.server.takeReadBuffer(id, kT0), 10u);
    EXPECT_EQ(std::string(lent.begin(), lent.end()), "0123456789");
    EXPECT_EQ(readAvailable(p.server, id, kT0), "abcdefghijklmno");
    EXPECT_EQ(p.server.takeReadBuffer(id, kT0), 0u);  // the loan ended
  }
  {
    SCOPED_TRACE("a cancelled read gives its bytes back in front of the rest");
    Pair p;
    const uint32_t id = p.client.openStream().value();
    p.pump();
    std::vector<uint8_t> lent(4);
    p.server.lendReadBuffer(id, lent);
    ASSERT_TRUE(p.client.write(id, asBytes("0123456789")));
    p.pump();
    // The loan took "0123" and the stream buffer "456789". Returning it puts the four bytes back
    // in front, so all 10 are buffered again and the order holds.
    p.server.returnReadBuffer(id);
    EXPECT_EQ(p.server.bufferedBytes(), 10u);
    EXPECT_EQ(p.server.takeReadBuffer(id, kT0), 0u);
    EXPECT_EQ(readAvailable(p.server, id, kT0), "0123456789");
  }
  {
    SCOPED_TRACE("a stream finished in both directions keeps lent bytes until taken");
    Pair p;
    const uint32_t id = p.client.openStream().value();
    p.pump();
    // With the server's direction closed first, the client's FIN below completes both. The stream
    // must nevertheless stay until its lent bytes are taken, or the reader would lose them.
    ASSERT_TRUE(p.server.closeWrite(id));
    std::vector<uint8_t> lent(64);
    p.server.lendReadBuffer(id, lent);
    ASSERT_TRUE(p.client.write(id, asBytes("last words")));
    ASSERT_TRUE(p.client.closeWrite(id));
    p.pump();
    ASSERT_EQ(p.server.takeReadBuffer(id, kT0), 10u);
    EXPECT_EQ(std::string(lent.begin(), lent.begin() + 10), "last words");
    EXPECT_EQ(p.server.streamCount(), 0u);  // finished once taken
  }
  {
    SCOPED_TRACE("a reset drops what the loan received");
    Pair p;
    const uint32_t id = p.client.openStream().value();
    p.pump();
    std::vector<uint8_t> lent(64);
    p.server.lendReadBuffer(id, lent);
    ASSERT_TRUE(p.client.write(id, asBytes("doomed")));
    p.pump();
    p.client.reset(id);
    p.pump();
    // The six bytes had already been written into `lent`, but after the reset they no longer
    // count. The read that follows reports the reset as usual.
    EXPECT_EQ(p.server.takeReadBuffer(id, kT0), 0u);
    auto r = p.server.read(id, lent, kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), make_error_code(Errc::kStreamReset));
  }
  {
    SCOPED_TRACE("taking the loan back reopens the sender's window");
    Pair p;
    const uint32_t id = p.client.openStream().value();
    p.pump();
    // Large enough for a full window, so everything lands in the loan and nothing in the stream's
    // buffer.
    std::vector<uint8_t> lent(kInitialWindow);
    p.server.lendReadBuffer(id, lent);
    const std::string data = pattern(kInitialWindow, 6);
    ASSERT_EQ(p.client.write(id, asBytes(data)).value(), kInitialWindow);
    p.pump();
    // The bytes have arrived but are not counted as read yet, so the sender gets no new window.
    EXPECT_EQ(p.client.streamInfo(id)->sendWindow, 0u);
    // Taking the loan back counts as reading 262144 bytes, which queues the window update that the
    // next pump delivers.
    ASSERT_EQ(p.server.takeReadBuffer(id, kT0), kInitialWindow);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 256 KiB.
    EXPECT_TRUE(std::string(lent.begin(), lent.end()) == data);
    p.pump();
    EXPECT_EQ(p.client.streamInfo(id)->sendWindow, kInitialWindow);
  }
}

}  // namespace
}  // namespace p2p::yamux
