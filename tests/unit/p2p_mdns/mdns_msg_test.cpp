/*
 * Exercises the mDNS packet parser and writer against each other, against captured js-libp2p
 * packets and against packets assembled byte by byte. The small put helpers append raw wire fields
 * without checking them, which is what makes broken packets possible. Messages that are valid must
 * survive writing and reading unchanged, and packets with bad lengths, names or pointers must be
 * refused with a protocol error. The writer has its own refusals, for messages that cannot be
 * expressed on the wire or do not fit one packet.
 */
#include "p2p/proto/mdns_msg.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/base/encoding.hpp"
#include "tests/unit/p2p_mdns/mdns_packets.hpp"

namespace p2p::mdns {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

// Fills in what most records here share: class IN, no cache-flush bit and a TTL of 120.
Record rec(std::string name, uint16_t rtype, RecordData data, uint32_t ttl = 120) {
  return Record{std::move(name), rtype, kClassIn, false, ttl, std::move(data)};
}

// Appends big-endian 16-bit values.
void put16(Bytes& b, std::initializer_list<uint16_t> values) {
  for (uint16_t v : values) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
}
// Writes the length byte and the text, with no terminator. The caller ends the name with a zero
// byte or a pointer, and nothing here enforces the 63-byte limit on labels.
void putLabel(Bytes& b, std::string_view label) {
  b.push_back(static_cast<uint8_t>(label.size()));
  b.insert(b.end(), label.begin(), label.end());
}
// Six 16-bit fields make 12 bytes, so the first name after the header sits at offset 12. The
// pointers written below depend on that.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  put16(b, {0, flags, qd, an, ns, ar});
  return b;
}
// A record header after its name: type, class IN, TTL 120, data length.
void putRecordHead(Bytes& b, uint16_t rtype, uint16_t len) { put16(b, {rtype, 1, 0, 120, len}); }

TEST(MdnsMsg, MessagesRoundTrip) {
  Message query;
  // The last field of a question is the unicast-response bit, which shares the 16-bit class field
  // on the wire. Setting it in one question shows that it is split from the class and put back.
  query.questions = {{"orvella-pylon", type::kPtr, kClassIn, false},
                     {"orvella-pylon.local", type::kPtr, kClassIn, true},
                     {"host.local", type::kAny, 255, false}};

  Message answer;
  answer.flags = kFlagResponse | kFlagAuthoritative;
  answer.answers = {rec("orvella-pylon.local", type::kPtr, Ptr{"x1.orvella-pylon.local"})};
  answer.additionals = {
      rec("x1.orvella-pylon.local", type::kTxt, Txt{{"dnsaddr=/ip4/10.0.0.1/tcp/1", ""}}),
      rec("x1.orvella-pylon.local", type::kSrv, Srv{1, 2, 4001, "x1.local"}),
      rec("x1.local", type::kA, ip("10.77.0.1")),
      rec("x1.local", type::kAaaa, ip("fd77::1")),
      rec("x1.local", type::kNsec, Opaque{{0xc0, 0x0c, 0x00, 0x04, 0x40, 0, 0, 0x08}}),
  };
  // Index 3 is the AAAA record. Like the unicast bit of a question, cache-flush travels in the top
  // bit of the class.
  answer.additionals[3].cacheFlush = true;
  // Type 99 has no structured form here, so its data stays opaque. This record also covers empty
  // data and a TTL of 0.
  answer.authorities = {rec("x1.local", 99, Opaque{}, 0)};

  Message odd;  // labels holding the separator and the escape, a root name, binary bytes
  odd.id = 0xbeef;
  // In memory the first name is my\.printer\\x.local. The escaped dot and backslash belong to the
  // label, so the wire carries the two labels "my.printer\x" and "local", and reading must restore
  // both escapes.
  odd.questions = {{"my\\.printer\\\\x.local", type::kPtr, kClassIn, false},
                   {"", type::kAny, kClassIn, false},
                   {std::string("\xff\x01 sp", 5) + ".local", type::kA, kClassIn, false}};
  // 63 bytes is the longest label and 255 the longest TXT string, so both limits are shown to be
  // usable.
  odd.answers = {rec(std::string(63, 'a') + "." + std::string(63, 'b'), type::kTxt,
                     Txt{{std::string(255, 'z')}})};

  for (const auto& [name, m] : {std::pair{"query", query}, {"answer", answer}, {"odd", odd}}) {
    SCOPED_TRACE(name);
    auto bytes = encodeMessage(m);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto back = parseMessage(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Compares the parsed messages and not the bytes, so the test holds however the writer
    // compresses names.
    EXPECT_EQ(*back, m);
  }
}

TEST(MdnsMsg, ReadsAndWritesJsLibp2pAnswerByteForByte) {
  const Bytes wire = hex(mdnstest::kJsAnswerHex);
  auto m = parseMessage(wire);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->flags, kFlagResponse | kFlagAuthoritative);
  ASSERT_EQ(m->answers.size(), 3u);
  const std::string instance = std::string(mdnstest::kJsInstance) + ".orvella-pylon";
  EXPECT_EQ(m->answers[0], rec("orvella-pylon", type::kPtr, Ptr{instance}));
  EXPECT_EQ(std::get<Txt>(m->answers[2].data).strings,
            std::vector<std::string>{"dnsaddr=/ip6/fd77::2/tcp/4001/p2p/"
                                     "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp"});
  // Equal bytes need the same record order and the same name compression as the sender's, which is
  // stricter than the round trip above.
  EXPECT_EQ(encodeMessage(*m).value(), wire);

  auto q = parseMessage(hex(mdnstest::kJsQueryHex));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->questions, (std::vector<Question>{{"orvella-pylon", type::kPtr, kClassIn, false}}));
  EXPECT_EQ(encodeMessage(*q).value(), hex(mdnstest::kJsQueryHex));
}

// Names continued by pointers, in owner names and inside PTR and SRV data, as a compressing
// responder writes them.
TEST(MdnsMsg, ReadsCompressedNames) {
  Bytes b = header(0x8400, 0, 3);
  putLabel(b, "svc");    // offset 12
  putLabel(b, "local");  // offset 16
  b.push_back(0);
  Bytes ptrData;
  putLabel(ptrData, "inst");
  // A pointer has its top two bits set and the offset in the other 14. This one turns "inst" into
  // "inst.svc.local".
  put16(ptrData, {0xc000 | 12});
  putRecordHead(b, type::kPtr, static_cast<uint16_t>(ptrData.size()));
  // The header takes 12 bytes, the name 11 and the record head 10, so the PTR data starts at 33.
  // The next owner name points there, and reading it takes two jumps: to 33, then to 12.
  const uint16_t instAt = static_cast<uint16_t>(b.size());
  b.insert(b.end(), ptrData.begin(), ptrData.end());
  put16(b, {static_cast<uint16_t>(0xc000 | instAt)});
  // Priority, weight and port take 6 bytes, the label "host" 5 with its length byte, and the
  // pointer 2.
  putRecordHead(b, type::kSrv, 6 + 5 + 2);
  put16(b, {0, 0, 4001});
  const uint16_t hostAt = static_cast<uint16_t>(b.size());
  putLabel(b, "host");
  // Offset 16 lies inside the first name, so the pointer picks up "local" without "svc".
  put16(b, {0xc000 | 16});
  put16(b, {static_cast<uint16_t>(0xc000 | hostAt)});
  putRecordHead(b, type::kA, 4);
  b.insert(b.end(), {10, 77, 0, 1});

  auto m = parseMessage(b);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(m->answers[0].name, "svc.local");
  EXPECT_EQ(std::get<Ptr>(m->answers[0].data).target, "inst.svc.local");
  EXPECT_EQ(m->answers[1].name, "inst.svc.local");
  EXPECT_EQ(std::get<Srv>(m->answers[1].data), (Srv{0, 0, 4001, "host.local"}));
  EXPECT_EQ(m->answers[2].name, "host.local");
  EXPECT_EQ(std::get<IpAddress>(m->answers[2].data), ip("10.77.0.1"));
}

// A chain of `jumps` pointers, each to the one before, ending at a root name: the owner
// name of the second record follows all of them.
Bytes pointerChain(int jumps) {
  // With jumps = 3, the first record's data starts at 23 and holds two pointers: the one at 23
  // leads to 12 and the one at 25 leads to 23. The second owner name points to 25, giving 25, 23,
  // 12 and then the root. All of them point backwards, so the count is the one thing that can be
  // refused. jumps must be at least 1, or the data length would be negative before the cast.
  Bytes b = header(0x8400, 0, 2);
  b.push_back(0);  // offset 12: the root name of the first record
  putRecordHead(b, 99, static_cast<uint16_t>(2 * (jumps - 1)));
  uint16_t prev = 12;
  for (int i = 0; i < jumps - 1; ++i) {
    const auto here = static_cast<uint16_t>(b.size());
    put16(b, {static_cast<uint16_t>(0xc000 | prev)});
    prev = here;
  }
  put16(b, {static_cast<uint16_t>(0xc000 | prev)});
  putRecordHead(b, 99, 0);
  return b;
}

TEST(MdnsMsg, RefusesHostilePackets) {
  struct Case {
    std::string name;
    Bytes packet;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, Bytes b) { cases.push_back({std::move(name), std::move(b)}); };

  // One byte short of the 12-byte header.
  add("shorter than a header", Bytes(11, 0));
  add("larger than 9000 bytes", [] {
    Bytes b = header(0, 0, 0);
    b.resize(kMaxPacketSize + 1);
    return b;
  }());
  add("counts larger than the packet", [] {
    // Padding to 1000 bytes gets past the header check, so the four counts of 65535 are what the
    // parser has to cope with.
    Bytes b = header(0x8400, 0xffff, 0xffff, 0xffff, 0xffff);
    b.resize(1000);
    return b;
  }());
  add("question cut short", [] {
    Bytes b = header(0, 1, 0);
    putLabel(b, "svc");
    b.push_back(0);
    // The type is there but the class is not.
    put16(b, {12});
    return b;
  }());
  add("pointer to itself", [] {
    Bytes b = header(0, 1, 0);
    put16(b, {0xc000 | 12, 12, 1});
    return b;
  }());
  add("pointer loop through a label", [] {
    Bytes b = header(0, 1, 0);
    // The label is at 12 and the pointer at 14 leads back to it, so each round would add another
    // "a" to the name.
    putLabel(b, "a");
    put16(b, {0xc000 | 12, 12, 1});
    return b;
  }());
  add("pointer forwards", [] {
    Bytes b = header(0, 1, 0);
    // Name, type and class end at offset 18, where a root name really stands. The target is
    // readable, and the forward direction alone makes the pointer invalid.
    put16(b, {0xc000 | 18, 12, 1});
    b.push_back(0);
    return b;
  }());
  // One jump above the limit; the check after the loop shows that kMaxPointerJumps itself passes.
  add("too many jumps", pointerChain(kMaxPointerJumps + 1));
  add("reserved label type", [] {
    Bytes b = header(0, 1, 0);
    // The top two bits are 01, which marks neither a plain label (00) nor a pointer (11).
    b.push_back(0x40);
    b.push_back(0);
    put16(b, {12, 1});
    return b;
  }());
  add("name longer than 255", [] {
    Bytes b = header(0, 1, 0);
    // Each label is legal by itself, but four times 64 bytes plus the terminator make 257.
    for (int i = 0; i < 4; ++i) putLabel(b, std::string(63, 'a'));
    b.push_back(0);
    put16(b, {12, 1});
    return b;
  }());
  add("label past the end", [] {
    Bytes b = header(0, 1, 0);
    putLabel(b, "abc");
    // The label announces 3 bytes and 2 remain.
    b.resize(b.size() - 1);
    return b;
  }());
  add("record data past the end", [] {
    Bytes b = header(0x8400, 0, 1);
    b.push_back(0);
    putRecordHead(b, type::kA, 4);
    b.insert(b.end(), {10, 0, 0});
    return b;
  }());
  add("A record of 3 bytes", [] {
    Bytes b = header(0x8400, 0, 1);
    b.push_back(0);
    // Length and data agree, so the refusal must come from the rule that an A record holds exactly
    // 4 bytes.
    putRecordHead(b, type::kA, 3);
    b.insert(b.end(), {10, 0, 0});
    return b;
  }());
  add("PTR data longer than its name", [] {
    Bytes b = header(0x8400, 0, 1);
    b.push_back(0);
    putRecordHead(b, type::kPtr, 4);
    // The name "a" ends after 3 of the 4 bytes, and the leftover byte makes the record invalid.
    b.insert(b.end(), {1, 'a', 0, 0});
    return b;
  }());
  add("TXT string past its record", [] {
    Bytes b = header(0x8400, 0, 1);
    b.push_back(0);
    putRecordHead(b, type::kTxt, 3);
    // The string claims 5 bytes and the packet does hold them, but the record ends after 2, so
    // strings have to be bounded by their record.
    b.insert(b.end(), {5, 'a', 'b', 'c', 'd', 'e'});  // bytes after the record are ignored
    return b;
  }());
  add("too many TXT strings", [] {
    Bytes b = header(0x8400, 0, 1);
    b.push_back(0);
    // Each zero byte is an empty string, so the data length equals the number of strings.
    putRecordHead(b, type::kTxt, kMaxTxtStrings + 1);
    b.resize(b.size() + kMaxTxtStrings + 1, 0);
    return b;
  }());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMessage(c.packet);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::kProtocol);
  }
  // The limits themselves are accepted.
  EXPECT_TRUE(parseMessage(pointerChain(kMaxPointerJumps)).has_value());
}

TEST(MdnsMsg, RefusesToWriteWhatDoesNotFit) {
  auto withAnswer = [](Record r) {
    Message m;
    m.flags = kFlagResponse;
    m.answers.push_back(std::move(r));
    return m;
  };
  // The long name has four labels of 63, which is 257 bytes on the wire. In the last case the data
  // alone is 9000 bytes, and header and record head push it over; that is a matter of size, hence
  // kResourceLimit instead of kInvalidArgument.
  struct Case {
    std::string name;
    Message m;
    ErrorKind want;
  } cases[] = {
      {"label of 64", withAnswer(rec(std::string(64, 'a') + ".local", type::kA, ip("10.0.0.1"))),
       ErrorKind::kInvalidArgument},
      {"empty label", withAnswer(rec("a..local", type::kA, ip("10.0.0.1"))),
       ErrorKind::kInvalidArgument},
      {"name over 255",
       withAnswer(rec(std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                          std::string(63, 'a') + "." + std::string(63, 'a'),
                      type::kA, ip("10.0.0.1"))),
       ErrorKind::kInvalidArgument},
      {"TXT string of 256", withAnswer(rec("a.local", type::kTxt, Txt{{std::string(256, 'x')}})),
       ErrorKind::kInvalidArgument},
      {"AAAA data in an A record", withAnswer(rec("a.local", type::kA, ip("fd77::1"))),
       ErrorKind::kInvalidArgument},
      {"opaque data in a PTR record", withAnswer(rec("a.local", type::kPtr, Opaque{{0}})),
       ErrorKind::kInvalidArgument},
      {"over 9000 bytes", withAnswer(rec("a.local", 99, Opaque{Bytes(9000, 0)})),
       ErrorKind::kResourceLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encodeMessage(c.m);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), c.want);
  }
}

TEST(MdnsMsg, EmptyTxtIsWrittenWithOneEmptyString) {
  Message m;
  m.answers.push_back(rec("a.local", type::kTxt, Txt{}));
  auto back = parseMessage(encodeMessage(m).value()).value();
  // DNS wants at least one string in a TXT record, so an empty list comes back as one empty string
  // and does not compare equal to what was written.
  EXPECT_EQ(std::get<Txt>(back.answers[0].data).strings, std::vector<std::string>{""});
}

}  // namespace
}  // namespace p2p::mdns
