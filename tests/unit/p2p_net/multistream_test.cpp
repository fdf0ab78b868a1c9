/*
 * Checks multistream protocol negotiation from the bytes upward: length-prefixed frames, then
 * newline-terminated messages, then the dialer and listener state machines. No sockets are
 * involved: a test feeds bytes to one side, takes its pending output and passes that to the other,
 * by hand or through pump(). Most inputs are replayed in several chunk sizes, because the result
 * must not depend on how the bytes were split. Bytes after the final negotiation message belong to
 * the next protocol and have to come back through takeLeftover().
 */
#include "p2p/net/multistream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "p2p/base/uvarint_frame.hpp"

namespace p2p::mss {
namespace {

// A plain literal converted to string_view ends at its first NUL. Inputs that contain a zero byte
// are therefore built as std::string with an explicit length before they come here.
Bytes b(std::string_view s) { return toBytes(s); }

std::string s(const Bytes& bytes) { return toString(bytes); }

// Feeds `data` to `n` in pieces of at most `chunk` bytes and returns the last state.
State feedChunked(Negotiator& n, BytesView data, size_t chunk) {
  // Starting from the current state gives empty data a meaningful result, since the loop then
  // makes no feed call.
  State st = n.state();
  // With chunk == kWhole, pos goes from 0 straight to the largest size_t, so the loop ends after
  // one piece without wrapping. Feeding goes on after kDone or kFailed, so callers also check that
  // those states hold.
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    st = n.feed(data.subspan(pos, std::min(chunk, data.size() - pos)));
  }
  return st;
}

// Shuttles output between the two sides, `chunk` bytes per feed, until neither has
// anything left to send.
void pump(Dialer& d, Listener& l, size_t chunk) {
  // The bound turns two sides that keep answering each other into a test failure instead of a
  // hang.
  for (int round = 0; round < 100; ++round) {
    // Both outputs are taken before either side is fed, so an answer produced in this round
    // travels in the next one.
    const Bytes toListener = d.takeOutput();
    const Bytes toDialer = l.takeOutput();
    if (toListener.empty() && toDialer.empty()) return;
    feedChunked(l, toListener, chunk);
    feedChunked(d, toDialer, chunk);
  }
  // FAIL() returns from pump() alone; the calling test carries on to its own checks.
  FAIL() << "negotiation did not converge";
}

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

TEST(UvarintFrame, DecodesIncrementallyWithoutReadingPastTheFrame) {
  Bytes wire = encodeFrame(asBytes("hello"));
  wire.push_back(0x42);  // the next layer's byte
  // Three of the six bytes are not an error: the outer result succeeds and the inner optional is
  // empty, meaning more input is needed.
  EXPECT_FALSE(decodeFrame(BytesView(wire).first(3), 16).value().has_value());
  auto whole = decodeFrame(wire, 16).value().value();
  EXPECT_EQ(toString(whole.payload), "hello");
  // One prefix byte plus five of payload; the trailing 0x42 is not counted.
  EXPECT_EQ(whole.consumed, 6u);

  FrameReader reader(16);
  size_t used = 0;
  for (size_t i = 0; i < wire.size() && !reader.ready(); ++i) {
    used += reader.feed(BytesView(wire).subspan(i, 1)).value();
  }
  EXPECT_EQ(used, 6u);
  // The whole wire is offered again while a frame is waiting. Nothing is taken until take() hands
  // out the payload and returns the reader to idle.
  EXPECT_EQ(reader.feed(wire).value(), 0u) << "a ready frame blocks further input";
  EXPECT_EQ(toString(reader.take()), "hello");
  EXPECT_TRUE(reader.idle());

  // A length over the limit is refused from the prefix alone, before any payload arrives,
  // and a prefix is refused as soon as it can only end above the limit.
  EXPECT_EQ(decodeFrame(b("\x11"), 16).error().kind(), ErrorKind::kProtocol);
  // 16 fits in one varint byte, so a continuation bit already means a length of at least 128. The
  // later 'a' has to fail too, as the reader does not resynchronise after an error.
  FrameReader big(16);
  EXPECT_FALSE(big.feed(b("\x80\x80")).has_value());
  EXPECT_FALSE(big.feed(b("a")).has_value()) << "the reader stays failed";
}

// The length counts the newline but the decoded text leaves it out: "/noise" is 6 characters, so
// its prefix is 7.
TEST(MultistreamCodec, EncodesExactBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(kProtocolId), "\x13/multistream/1.0.0\n"},
      {std::string(kNotAvailable), "\x03na\n"},
      {std::string(kList), "\x03ls\n"},
      {"/noise", "\x07/noise\n"},
      {"", std::string("\x01\n")},
      // 1023 bytes of text: the length 1024 takes two varint bytes.
      {std::string(1023, 'a'), "\x80\x08" + std::string(1023, 'a') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const Bytes wire = encodeMessage(c.text).value();
    EXPECT_EQ(s(wire), c.want);
    auto back = decodeMessage(wire).value().value();
    EXPECT_EQ(back.text, c.text);
    EXPECT_EQ(back.consumed, wire.size());
  }
  // 1024 characters plus the newline make 1025, one over the largest message, so the sender is
  // refused before anything is encoded.
  EXPECT_EQ(encodeMessage(std::string(1024, 'a')).error().kind(), ErrorKind::kInvalidArgument);
}

TEST(MultistreamCodec, RejectsMalformedAndWaitsForIncomplete) {
  struct Case {
    const char* name;
    std::string wire;
    // Incomplete input gives a successful result with an empty optional, so a caller can wait for
    // more. Among the errors, 0x81 0x08 is 1 + 8 * 128 = 1025, one over the limit, and a zero
    // length leaves no room for the newline.
    bool incomplete;  // otherwise an error
  } cases[] = {
      {"empty", "", true},
      {"partial prefix", "\x80", true},
      {"partial text", "\x03na", true},
      {"no newline", "\x03nab", false},
      {"zero length", std::string("\x00", 1), false},
      {"length 1025", "\x81\x08", false},
      {"prefix that can only exceed the limit", "\x80\x80", false},
      {"ten-byte varint", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false},
      {"non-minimal varint", std::string("\x83\x00na\n", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeMessage(b(c.wire));
    if (c.incomplete) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
    }
  }
}

TEST(MultistreamCodec, ReaderStopsAtEachMessageBoundary) {
  const Bytes wire = b("\x13/multistream/1.0.0\n\x07/noise\nDATA");
  MessageReader reader;
  std::vector<std::string> got;
  size_t pos = 0;
  // One byte at a time: the reader must take exactly the message bytes and nothing else.
  while (pos < wire.size() && got.size() < 2) {
    // The position moves by what the reader reports as taken, not by what was offered. The
    // messages occupy 20 and 8 bytes, so pos ends at 28, where DATA begins.
    pos += reader.feed(BytesView(wire).subspan(pos, 1)).value();
    if (reader.ready()) got.push_back(reader.take());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/multistream/1.0.0", "/noise"}));
  EXPECT_EQ(s(Bytes(wire.begin() + pos, wire.end())), "DATA");
}

TEST(MultistreamNegotiation, PairsAgreeForEveryChunking) {
  struct Case {
    const char* name;
    std::vector<std::string> dialer;
    std::vector<std::string> listener;
    // A lazy dialer can report kDone before the listener has answered and still end in kFailed, as
    // in "lazy refused". The outcome is therefore checked after pump(), together with settled().
    bool lazy;
    std::string want;  // empty: the dialer fails with kNotFound
  } cases[] = {
      {"first choice", {"/noise"}, {"/noise", "/tls/1.0.0"}, false, "/noise"},
      {"na then accept", {"/tls/1.0.0", "/noise"}, {"/noise"}, false, "/noise"},
      {"none supported", {"/a", "/b"}, {"/c"}, false, ""},
      {"lazy accepted", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, true, "/yamux/1.0.0"},
      {"lazy after na", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0"}, true, "/yamux/1.0.0"},
      {"lazy refused", {"/x"}, {"/noise"}, true, ""},
  };
  for (const auto& c : cases) {
    // Chunks of 3 cut across prefixes and message ends, which neither single bytes nor whole
    // buffers do.
    for (size_t chunk : {size_t{1}, size_t{3}, kWhole}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Dialer d(c.dialer, Dialer::Options{.lazy = c.lazy});
      Listener l(c.listener);
      pump(d, l, chunk);
      if (c.want.empty()) {
        ASSERT_EQ(d.state(), State::kFailed);
        EXPECT_EQ(d.error()->kind(), ErrorKind::kNotFound);
        EXPECT_NE(d.error()->message().find(c.dialer.front()), std::string::npos);
        // Running out of proposals is a failure for the dialer alone; the listener has answered na
        // and would accept another.
        EXPECT_EQ(l.state(), State::kNeedMore) << "the listener waits for another proposal";
      } else {
        ASSERT_EQ(d.state(), State::kDone) << (d.error() ? d.error()->message() : "");
        EXPECT_TRUE(d.settled());
        EXPECT_EQ(d.protocol(), c.want);
        ASSERT_EQ(l.state(), State::kDone);
        EXPECT_EQ(l.protocol(), c.want);
        EXPECT_TRUE(d.takeLeftover().empty());
        EXPECT_TRUE(l.takeLeftover().empty());
      }
    }
  }
}

// The error has to list both refused protocols, not just the last one tried.
TEST(MultistreamNegotiation, NotSupportedNamesEveryProtocol) {
  Dialer d({"/a", "/b"});
  Listener l(std::vector<std::string>{});
  pump(d, l, kWhole);
  ASSERT_EQ(d.state(), State::kFailed);
  EXPECT_EQ(d.error()->kind(), ErrorKind::kNotFound);
  const std::string& text = d.error()->message();
  EXPECT_TRUE(text.find("/a") != std::string::npos && text.find("/b") != std::string::npos)
      << text;
}

TEST(MultistreamNegotiation, WireBytesOfAPipelinedExchange) {
  Dialer d({"/tls/1.0.0", "/noise"});
  EXPECT_EQ(s(d.takeOutput()), "\x13/multistream/1.0.0\n\x0b/tls/1.0.0\n")
      << "header and first proposal go out together";
  Listener l(std::vector<std::string>{"/noise"});
  EXPECT_EQ(s(l.takeOutput()), "\x13/multistream/1.0.0\n") << "the listener's header is eager";

  // The listener's header was already taken above, so this feed leaves just the na to send.
  EXPECT_EQ(l.feed(b("\x13/multistream/1.0.0\n\x0b/tls/1.0.0\n")), State::kNeedMore);
  EXPECT_EQ(s(l.takeOutput()), "\x03na\n");
  // The listener's answers arrive as two separate writes, as js sends them.
  EXPECT_EQ(d.feed(b("\x13/multistream/1.0.0\n")), State::kNeedMore);
  // The header by itself triggers no output, because the first proposal has already gone out. The
  // na that follows is what releases the next one.
  EXPECT_TRUE(d.takeOutput().empty());
  EXPECT_EQ(d.feed(b("\x03na\n")), State::kNeedMore);
  EXPECT_EQ(s(d.takeOutput()), "\x07/noise\n");
  EXPECT_EQ(l.feed(b("\x07/noise\n")), State::kDone);
  EXPECT_EQ(s(l.takeOutput()), "\x07/noise\n");
  EXPECT_EQ(d.feed(b("\x07/noise\n")), State::kDone);
  EXPECT_TRUE(d.takeOutput().empty());
}

// Data of the selected protocol that rides in the same segment as the last negotiation
// message belongs to the next layer and must come out untouched, however it is split.
TEST(MultistreamNegotiation, PipelinedDataAfterSelectionIsLeftover) {
  // If the listener went on parsing after its selection, each 0x01 would read as a length prefix
  // of 1, so this payload exposes any attempt to interpret it.
  const std::string noiseHello(34, '\x01');
  for (size_t chunk : {size_t{1}, size_t{5}, kWhole}) {
    SCOPED_TRACE(chunk);
    Listener l(std::vector<std::string>{"/noise"});
    const Bytes in = b("\x13/multistream/1.0.0\n\x07/noise\n" + noiseHello);
    EXPECT_EQ(feedChunked(l, in, chunk), State::kDone);
    EXPECT_EQ(s(l.takeLeftover()), noiseHello);
    EXPECT_EQ(l.feed(b("more")), State::kDone);
    EXPECT_EQ(s(l.takeLeftover()), "more") << "later bytes are passed through too";

    Dialer d({"/noise"});
    EXPECT_EQ(feedChunked(d, b("\x13/multistream/1.0.0\n\x07/noise\nreply"), chunk), State::kDone);
    EXPECT_EQ(s(d.takeLeftover()), "reply");

    // A lazy dialer is done before reading; the header and echo are stripped from what follows.
    Dialer lazy({"/noise"}, Dialer::Options{.lazy = true});
    EXPECT_EQ(lazy.state(), State::kDone);
    EXPECT_FALSE(lazy.settled());
    // The state was kDone before this feed, so the return value says little here. It is settled()
    // turning true that shows the header and echo were read.
    EXPECT_EQ(feedChunked(lazy, b("\x13/multistream/1.0.0\n\x07/noise\nreply"), chunk),
              State::kDone);
    EXPECT_TRUE(lazy.settled());
    EXPECT_EQ(s(lazy.takeLeftover()), "reply");
  }
}

TEST(MultistreamNegotiation, ListenerServesOneAtATimeDialer) {
  // The listener is given a predicate instead of a list, so it accepts any version under the
  // prefix and echoes the exact name proposed.
  Listener l([](std::string_view p) { return p.starts_with("/ipfs/kad/"); });
  // Discards the eager header so that the later checks see answers alone.
  l.takeOutput();
  EXPECT_EQ(l.feed(b("\x13/multistream/1.0.0\n")), State::kNeedMore);
  EXPECT_TRUE(l.takeOutput().empty());
  EXPECT_EQ(l.feed(b("\x03ls\n")), State::kNeedMore);
  EXPECT_EQ(s(l.takeOutput()), "\x03na\n") << "listing is declined";
  EXPECT_EQ(l.feed(b("\x10/ipfs/kad/1.0.0\n")), State::kDone);
  EXPECT_EQ(l.protocol(), "/ipfs/kad/1.0.0");
  EXPECT_EQ(s(l.takeOutput()), "\x10/ipfs/kad/1.0.0\n");
}

TEST(MultistreamNegotiation, ListenerRejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    ErrorKind want;
  } cases[] = {
      {"wrong header", "\x13/multistream/2.0.0\n", ErrorKind::kProtocol},
      {"proposal before header", "\x07/noise\n", ErrorKind::kProtocol},
      {"no newline", "\x13/multistream/1.0.0\n\x07/noise!", ErrorKind::kProtocol},
      {"huge varint", "\x13/multistream/1.0.0\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
       ErrorKind::kProtocol},
      {"oversized message", "\x13/multistream/1.0.0\n\x81\x08", ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, kWhole}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Listener l(std::vector<std::string>{"/noise"});
      // With one-byte chunks, bytes may still be fed after the failure, so this also needs kFailed
      // to persist.
      ASSERT_EQ(feedChunked(l, b(c.input), chunk), State::kFailed);
      EXPECT_EQ(l.error()->kind(), c.want);
      EXPECT_EQ(l.feed(b("\x07/noise\n")), State::kFailed) << "a failure is final";
    }
  }
}

TEST(MultistreamNegotiation, ListenerBoundsRejectedProposals) {
  Listener l(std::vector<std::string>{"/noise"});
  l.takeOutput();
  Bytes in = b("\x13/multistream/1.0.0\n");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(appendMessage(in, "/nope/" + std::to_string(i)));
  // All the proposals arrive in one feed, so the bound has to apply inside a single call and not
  // just between calls.
  EXPECT_EQ(l.feed(in), State::kFailed);
  EXPECT_EQ(l.error()->kind(), ErrorKind::kResourceLimit);
  std::string na;
  for (size_t i = 0; i < Listener::Options::kDefaultMaxRejections; ++i) na += "\x03na\n";
  // Answers queued before the failure can still be taken afterwards. The proposal that breaks the
  // limit gets no na.
  EXPECT_EQ(s(l.takeOutput()), na) << "exactly the allowed number of rejections is answered";

  // Within the bound the dialer still gets its protocol.
  Listener ok(std::vector<std::string>{"/noise"}, Listener::Options{.maxRejections = 2});
  // Two refusals with maxRejections = 2 are still allowed; it would take a third to fail.
  EXPECT_EQ(ok.feed(b("\x13/multistream/1.0.0\n\x03/a\n\x03/b\n\x07/noise\n")), State::kDone);
}

TEST(MultistreamNegotiation, DialerRejectsBadAnswersAndArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::string input;
    ErrorKind want;
  } cases[] = {
      {"no protocols", {}, "", ErrorKind::kInvalidArgument},
      {"protocol too long", {"/" + std::string(1023, 'x')}, "", ErrorKind::kInvalidArgument},
      {"wrong header", {"/noise"}, "\x07/noise\n", ErrorKind::kProtocol},
      {"unexpected answer", {"/noise"}, "\x13/multistream/1.0.0\n\x05/tls\n", ErrorKind::kProtocol},
      {"answer without newline", {"/noise"}, "\x13/multistream/1.0.0\n\x07/noise ",
       ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer d(c.protocols);
    // The two argument cases feed no bytes, so their failure comes from the protocol list itself.
    // The long name is 1024 characters, 1025 with its newline, which is over the message limit.
    d.feed(b(c.input));
    ASSERT_EQ(d.state(), State::kFailed);
    EXPECT_EQ(d.error()->kind(), c.want);
  }
  // A dialer with nothing to propose must not leave even a header to be sent.
  EXPECT_TRUE(Dialer(std::vector<std::string>{}).takeOutput().empty());
}

}  // namespace
}  // namespace p2p::mss
