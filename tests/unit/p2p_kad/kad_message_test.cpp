/*
 * Checks the translation between DHT messages and their protobuf bytes in both directions, and the
 * size limits on what is read. Requests are compared with literal bytes or decoded again. Answers
 * are built with the generated protobuf classes instead of our encoder, so they can hold values
 * our own code would not write. Bad entries inside a list are dropped while the rest is kept,
 * whereas a bad message as a whole is an error.
 */
#include "p2p/kad/kad_message.hpp"

#include <gtest/gtest.h>

#include "p2p/base/multihash.hpp"
#include "p2p/base/uvarint_frame.hpp"
#include "p2p/pb/kad.pb.h"
#include "tests/support/test_keys.hpp"

namespace p2p::kad {
namespace {

using testsupport::peerFromSeedByte;

Bytes serialize(const pb::kad::Message& m) { return toBytes(m.SerializeAsString()); }

// Protobuf keeps bytes fields in std::string; building from a range preserves zero bytes.
std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(KadMessage, RequestsEncodeAsTheSpecLaysThemOut) {
  // FIND_NODE for the key 0x01 0x02: field 1 (type) = 4, field 2 (key) = 2 bytes. A
  // stock server reads exactly these bytes.
  const Bytes key{0x01, 0x02};
  EXPECT_EQ(encodeBody(findNodeRequest(key)), (Bytes{0x08, 0x04, 0x12, 0x02, 0x01, 0x02}));
  EXPECT_EQ(encodeBody(getProvidersRequest(key)), (Bytes{0x08, 0x03, 0x12, 0x02, 0x01, 0x02}));
  const Bytes framed = encode(findNodeRequest(key));
  // The body is 6 bytes, and a length below 128 takes a single varint byte, so the frame is 1 + 6
  // = 7.
  EXPECT_EQ(framed.front(), 6);
  EXPECT_EQ(framed.size(), 7u);
}

TEST(KadMessage, AddProviderCarriesOurIdAndAddresses) {
  const PeerId self = peerFromSeedByte(1);
  const Multiaddr addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  const Bytes key = sha256Multihash(asBytes("ovpylon1-EXAMPLE")).encode();
  auto back = decodeBody(encodeBody(addProviderRequest(key, {self, {addr}})));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MessageType::kAddProvider);
  EXPECT_EQ(back->key, key);
  ASSERT_EQ(back->providerPeers.size(), 1u);
  EXPECT_EQ(back->providerPeers[0].id, self);
  EXPECT_EQ(back->providerPeers[0].addrs, std::vector<Multiaddr>{addr});
}

TEST(KadMessage, AnswersFromServersDecodeSafely) {
  const PeerId good = peerFromSeedByte(2);
  const Bytes goodAddr = Multiaddr::parse("/ip4/10.0.0.1/tcp/1")->bytes();

  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    // Read just for cases with ok set to false; successful ones pass an empty value.
    ErrorKind kind = ErrorKind::kProtocol;
    size_t closer = 0;  // closer peers kept
    size_t addrsOfFirst = 0;
  };
  auto msg = [](int type) {
    pb::kad::Message m;
    // The cast lets a case use numbers that have no enumerator, such as 9 and -1.
    m.set_type(static_cast<pb::kad::Message::MessageType>(type));
    return m;
  };
  std::vector<Case> cases;
  {
    auto m = msg(4);
    auto* p = m.add_closerpeers();
    p->set_id(raw(good.bytes()));
    p->add_addrs(raw(goodAddr));
    cases.push_back({"one closer peer", serialize(m), true, {}, 1, 1});
  }
  {
    auto m = msg(4);
    // An entry with an unreadable id is dropped whole, so the good peer moves up to index 0.
    // Unreadable addresses are dropped one by one, which leaves one of three.
    m.add_closerpeers()->set_id("not a peer id");
    auto* p = m.add_closerpeers();
    p->set_id(raw(good.bytes()));
    p->add_addrs("\xff\xff garbage");
    p->add_addrs("");
    p->add_addrs(raw(goodAddr));
    cases.push_back({"garbage peer id and addresses are skipped", serialize(m), true, {}, 1, 1});
  }
  {
    auto m = msg(4);
    m.add_closerpeers()->set_id("");
    cases.push_back({"empty peer id", serialize(m), true, {}, 0, 0});
  }
  {
    auto m = msg(4);
    // The same id is repeated, so the expected count also shows that duplicates in a list are not
    // merged.
    for (size_t i = 0; i < kMaxPeersPerList + 10; ++i) {
      auto* p = m.add_closerpeers();
      p->set_id(raw(good.bytes()));
    }
    cases.push_back({"too many peers are cut", serialize(m), true, {}, kMaxPeersPerList, 0});
  }
  {
    auto m = msg(4);
    auto* p = m.add_closerpeers();
    p->set_id(raw(good.bytes()));
    for (size_t i = 0; i < kMaxAddrsPerPeer + 5; ++i) p->add_addrs(raw(goodAddr));
    cases.push_back({"too many addresses are cut", serialize(m), true, {}, 1, kMaxAddrsPerPeer});
  }
  cases.push_back({"unknown message type", serialize(msg(9)), false});
  cases.push_back({"negative message type", serialize(msg(-1)), false});
  // 0x42 is field 8 with a length, and 0x10 announces 16 bytes, but one follows.
  cases.push_back({"truncated protobuf", Bytes{0x42, 0x10, 0x0a}, false});
  // 0x45 is field 8 again, now as a fixed 32-bit value. Protobuf treats the mismatch as an unknown
  // field, so decoding succeeds with no peers.
  cases.push_back({"wrong wire type for the peer list", Bytes{0x45, 0x00, 0x00, 0x00, 0x00}, true});
  cases.push_back({"oversize", Bytes(kMaxMessageSize + 1, 0), false, ErrorKind::kResourceLimit});
  // An absent type field reads as the default enum value, so zero bytes are a valid message.
  cases.push_back({"empty body is a PUT_VALUE", Bytes{}, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeBody(c.body);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->closerPeers.size(), c.closer);
    if (c.closer > 0) {
      EXPECT_EQ(r->closerPeers[0].id, good);
      EXPECT_EQ(r->closerPeers[0].addrs.size(), c.addrsOfFirst);
    }
  }
}

TEST(KadMessage, FramesOverTheLimitAreRefusedBeforeBuffering) {
  Bytes prefix;
  appendFrame(prefix, Bytes(kMaxMessageSize + 1, 0));
  prefix.resize(4);  // only the length prefix has arrived
  FrameReader reader(kMaxMessageSize);
  // The error has to come from feed() itself, before a body could be collected. Its kind is
  // kProtocol, while decodeBody() reports kResourceLimit for a body of the same size.
  auto fed = reader.feed(prefix);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind(), ErrorKind::kProtocol);
}

}  // namespace
}  // namespace p2p::kad
