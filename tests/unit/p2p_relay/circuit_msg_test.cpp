// The circuit relay v2 messages and the reservation voucher: round trips, bytes of another
// implementation's encoder, and what a hostile peer may send.
#include "p2p/proto/circuit_msg.hpp"

#include <gtest/gtest.h>

#include "p2p/proto/circuit_voucher.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::circuit {
namespace {

using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

// Takes two digits at a time, so "0807" gives the bytes 08 and 07. An odd last digit is dropped,
// and a pair that does not begin with a number makes std::stoi throw and fails the test.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CircuitMsg, RoundTrips) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = StatusCode::kOk;
  // The voucher is just two arbitrary bytes: the message codec carries it as it is, and only
  // openVoucher looks inside one.
  m.reservation = Reservation{1700000000, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}, {1, 2}};
  m.limit = Limit{120, 131072};
  auto back = decodeHop(encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, HopMessage::Type::kStatus);
  EXPECT_EQ(*back->status, StatusCode::kOk);
  EXPECT_EQ(back->reservation->expire, 1700000000u);
  EXPECT_EQ(back->reservation->addrs, m.reservation->addrs);
  EXPECT_EQ(back->reservation->voucher, m.reservation->voucher);
  EXPECT_EQ(*back->limit, *m.limit);

  StopMessage s;
  s.type = StopMessage::Type::kConnect;
  s.peer = PeerInfo{peerFromSeedByte(1), {}};
  auto sb = decodeStop(encode(s));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->peer->id, peerFromSeedByte(1));
  // A limit that was not set must come back as absent, not as a limit of zero.
  EXPECT_FALSE(sb->limit);
}

// A proto3 encoder leaves out type 0 (RESERVE, stop CONNECT): an empty body is a RESERVE.
TEST(CircuitMsg, ZeroTypeMayBeLeftOut) {
  auto m = decodeHop({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, HopMessage::Type::kReserve);
}

TEST(CircuitMsg, HostileMessages) {
  const std::string id =
      "0024080112204cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29";
  struct Case {
    const char* what;
    bool hop;
    std::string body;  // hex
    bool ok;
  };
  // The bodies are protobuf fields: 08 starts the type, 12 the peer and 28 the status. "08022863"
  // is type 2 with status 0x63, which is 99. In "080112280a26" plus the id, 0x28 is 40 bytes: the
  // two bytes 0a 26 and the 38 of the id. "08011264" promises 100 bytes and has none.
  const Case cases[] = {
      {"unknown hop type", true, "0807", false},
      {"negative hop type", true, "08ffffffffffffffffff01", false},
      {"unknown stop type", false, "0802", false},
      {"status without status", true, "0802", false},
      {"stop status without status", false, "0801", false},
      {"connect without peer", true, "0801", false},
      {"connect with empty peer", true, "08011200", false},
      {"connect with garbage peer id", true, "080112040a020102", false},
      {"truncated field", true, "08011264", false},
      {"connect with good peer", true, "080112280a26" + id, true},
      {"unknown status is kept, not OK", true, "08022863", true},
      {"unknown fields are skipped", true, "0802286480010a", true},
      {"bad addresses are dropped", true, "0801122c0a26" + id + "1202ffff", true},
  };
  for (const auto& c : cases) {
    const Bytes body = hex(c.body);
    const bool ok = c.hop ? decodeHop(body).has_value() : decodeStop(body).has_value();
    EXPECT_EQ(ok, c.ok) << c.what;
  }
  // The table only checks whether a body is accepted; from here on the decoded contents are
  // checked for two of the accepted ones.
  auto m = decodeHop(hex("08022863"));
  ASSERT_TRUE(m);
  EXPECT_NE(*m->status, StatusCode::kOk);
  EXPECT_EQ(statusText(*m->status), "status 99");
  auto p = decodeHop(hex("0801122c0a26" + id + "1202ffff"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->peer->addrs.empty());
  EXPECT_FALSE(decodeHop(Bytes(kMaxMessageSize + 1, 0)));
}

TEST(CircuitMsg, MoreAddressesThanKeptAreCut) {
  HopMessage m;
  m.type = HopMessage::Type::kConnect;
  m.peer = PeerInfo{peerFromSeedByte(2), {}};
  // Forty copies of one address: exactly kMaxAddrs come back only if equal addresses are counted
  // one by one. The test needs kMaxAddrs to be no more than 40.
  for (int i = 0; i < 40; ++i) m.peer->addrs.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/1"));
  auto back = decodeHop(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer->addrs.size(), kMaxAddrs);
}

TEST(CircuitVoucher, SealedOpensOnlyForItsRelay) {
  const auto relayKey = keyFromSeedByte(1);
  const PeerId relay = peerFromSeedByte(1);
  auto env = sealVoucher(relayKey, Voucher{relay, peerFromSeedByte(2), 1234});
  ASSERT_TRUE(env);
  auto v = openVoucher(*env, relay);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->peer, peerFromSeedByte(2));
  // 1234 seconds lies far in the past and the voucher still opened, so whoever calls openVoucher
  // has to compare the expiration with the clock.
  EXPECT_EQ(v->expiration, 1234u);
  EXPECT_FALSE(openVoucher(*env, peerFromSeedByte(3)));
  Bytes tampered = *env;
  // One flipped bit leaves the envelope's size as it was, so the refusal comes from changed
  // content and not from missing bytes.
  tampered[tampered.size() - 70] ^= 1;  // inside the payload
  EXPECT_FALSE(openVoucher(tampered, relay));
  // Signed by someone else, claiming to be the relay.
  auto forged = sealVoucher(keyFromSeedByte(3), Voucher{relay, peerFromSeedByte(2), 1});
  // Sealing does not compare the key with the relay named in the voucher, so the mismatch has to
  // be caught when it is opened.
  ASSERT_TRUE(forged);
  EXPECT_FALSE(openVoucher(*forged, relay));
  EXPECT_FALSE(openVoucher(hex("ff"), relay));
}

}  // namespace
}  // namespace p2p::circuit
