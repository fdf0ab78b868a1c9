// The hole-punch message: the bytes other implementations send, and what a hostile peer may
// send instead. Also which addresses a punch may dial.
#include "p2p/dcutr/dcutr_msg.hpp"

#include <gtest/gtest.h>

#include "p2p/dcutr/holepunch.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::dcutr {
namespace {

// Pins the message's wire form by comparing hand-written hex with what encode produces and decode
// accepts, then checks which addresses punchable allows for a given peer. Both larger tests walk a
// table of cases and label each failure with the row's name or address. The hex helper turns digit
// pairs into the byte strings that the message tests compare or decode.
Bytes hex(std::string_view h) {
  Bytes out;
  // Stopping at i + 1 keeps each pair whole, so a lone last digit is dropped; a pair that doesn't
  // start with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// /ip4/1.2.3.4/tcp/4001 as bytes, in a length-delimited field 2.
constexpr std::string_view kAddrField =
    "1208040102030406"
    "0fa1";

TEST(DcutrMsg, WireBytes) {
  Message connect{Type::kConnect, {*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")}};
  // 08 tags field 1 as a varint and 64 is 100, the connect type. In the address field, 12 tags
  // field 2, 08 is its length, 04 01020304 the IPv4 part and 06 0fa1 TCP port 4001.
  EXPECT_EQ(encode(connect), hex(std::string("0864") + std::string(kAddrField)));
  // 300 needs two varint bytes, low seven bits first: ac gives 44 and 02 gives 2 * 128.
  EXPECT_EQ(encode(Message{Type::kSync, {}}), hex("08ac02"));
  auto back = decode(hex(std::string("0864") + std::string(kAddrField)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, Type::kConnect);
  EXPECT_EQ(back->addrs, connect.addrs);
}

TEST(DcutrMsg, Decodes) {
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    Type type;
    size_t addrs;
  };
  // The 40 copies must outnumber kMaxAddrs yet fit in kMaxMessageSize, because the row expects a
  // successful decode with the surplus dropped.
  Bytes many = hex("0864");
  for (int i = 0; i < 40; ++i) {
    const Bytes f = hex(kAddrField);
    many.insert(many.end(), f.begin(), f.end());
  }
  // A complete field holding a bad address costs only that address, while a field that claims
  // eight bytes and has two fails the whole message. Type and count in the refused rows are
  // placeholders.
  const std::vector<Case> cases = {
      {"sync", hex("08ac02"), true, Type::kSync, 0},
      {"sync with addresses kept as sent", hex(std::string("08ac02") + std::string(kAddrField)),
       true, Type::kSync, 1},
      {"fields in any order", hex(std::string(kAddrField) + "0864"), true, Type::kConnect, 1},
      {"connect without addresses", hex("0864"), true, Type::kConnect, 0},
      {"unparsable address skipped", hex(std::string("08641203ffffff") + std::string(kAddrField)),
       true, Type::kConnect, 1},
      {"address count bounded", many, true, Type::kConnect, kMaxAddrs},
      {"empty body", {}, false, Type::kConnect, 0},
      {"no type", hex(kAddrField), false, Type::kConnect, 0},
      {"unknown type", hex("08c801"), false, Type::kConnect, 0},
      {"type zero", hex("0800"), false, Type::kConnect, 0},
      {"type with wrong wire type", hex("0a0164"), false, Type::kConnect, 0},
      {"truncated address field", hex("086412080401"), false, Type::kConnect, 0},
      {"varint never ends", hex("08ffffffffffffffffffff"), false, Type::kConnect, 0},
      {"too long", Bytes(kMaxMessageSize + 1, 0), false, Type::kConnect, 0},
  };
  for (const auto& c : cases) {
    auto m = decode(c.body);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) {
      EXPECT_TRUE(m.error().is(ErrorKind::kProtocol)) << c.name;
      continue;
    }
    EXPECT_EQ(m->type, c.type) << c.name;
    EXPECT_EQ(m->addrs.size(), c.addrs) << c.name;
  }
}

TEST(DcutrMsg, Punchable) {
  const PeerId peer = testsupport::peerFromSeedByte(1);
  const PeerId other = testsupport::peerFromSeedByte(2);
  struct Case {
    std::string addr;
    bool ok;
  };
  // A trailing peer id must match the expected peer, and UDP passes only with quic-v1 as its last
  // transport. The relayed row ends in the right id and is still refused. Accepted rows use
  // documentation ranges, so punchable must not reject those.
  const std::vector<Case> cases = {
      {"/ip4/203.0.113.7/tcp/4001", true},
      {"/ip4/203.0.113.7/tcp/4001/p2p/" + peer.toBase58(), true},
      {"/ip4/203.0.113.7/tcp/4001/p2p/" + other.toBase58(), false},
      {"/ip4/203.0.113.7/tcp/0", false},
      {"/ip4/192.168.1.2/tcp/4001", false},
      {"/ip4/10.0.0.1/tcp/4001", false},
      {"/ip4/172.20.0.1/tcp/4001", false},
      {"/ip4/100.64.0.1/tcp/4001", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/169.254.3.3/tcp/4001", false},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/239.1.1.1/tcp/4001", false},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", true},
      {"/ip4/203.0.113.7/udp/4001/quic-v1/p2p/" + peer.toBase58(), true},
      {"/ip4/203.0.113.7/udp/4001/quic-v1/p2p/" + other.toBase58(), false},
      {"/ip4/203.0.113.7/udp/0/quic-v1", false},
      {"/ip4/192.168.1.2/udp/4001/quic-v1", false},
      {"/ip4/203.0.113.7/udp/4001", false},
      {"/ip4/203.0.113.7/udp/4001/quic", false},
      {"/ip4/203.0.113.7/udp/4001/quic-v1/webtransport", false},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true},
      {"/ip6/2001:db8::1/tcp/4001", true},
      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/fd00::1/tcp/4001", false},
      {"/ip6/::1/tcp/4001", false},
      {"/ip6/::ffff:192.168.1.1/tcp/4001", false},
      {"/ip4/203.0.113.7/tcp/4001/p2p/" + other.toBase58() + "/p2p-circuit/p2p/" + peer.toBase58(),
       false},
  };
  for (const auto& c : cases) {
    auto ma = Multiaddr::parse(c.addr);
    // Each address must parse, so that a refusal comes from punchable and not from the parser.
    ASSERT_TRUE(ma) << c.addr;
    EXPECT_EQ(punchable(*ma, peer), c.ok) << c.addr;
  }
}

}  // namespace
}  // namespace p2p::dcutr
