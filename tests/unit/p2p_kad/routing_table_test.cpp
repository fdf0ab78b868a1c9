#include "p2p/kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_keys.hpp"

namespace p2p::kad {
namespace {

using testsupport::peerFromSeedByte;

Key keyWithFirstByte(uint8_t b) {
  Key k{};
  k[0] = b;
  return k;
}

TEST(KadRoutingTable, DistanceIsXorOfTheKeys) {
  struct Case {
    uint8_t a, b;
    size_t cpl;
  };
  const Case cases[] = {
      {0x00, 0x00, 256}, {0x80, 0x00, 0}, {0x40, 0x00, 1}, {0x01, 0x00, 7}, {0xff, 0xfe, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << " vs " << int(c.b));
    EXPECT_EQ(commonPrefixLength(keyWithFirstByte(c.a), keyWithFirstByte(c.b)), c.cpl);
    EXPECT_EQ(xorDistance(keyWithFirstByte(c.a), keyWithFirstByte(c.b))[0], c.a ^ c.b);
  }
  // 0x10 is closer to 0x00 than 0x20 is, and not closer than itself.
  EXPECT_TRUE(closer(keyWithFirstByte(0), keyWithFirstByte(0x10), keyWithFirstByte(0x20)));
  EXPECT_FALSE(closer(keyWithFirstByte(0), keyWithFirstByte(0x10), keyWithFirstByte(0x10)));
}

TEST(KadRoutingTable, KeysAreSha256OfThePeerIdBytes) {
  // SHA-256 of the empty string starts e3b0c442.
  const Key empty = keyOf(BytesView{});
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[3], 0x42);
  const PeerId p = peerFromSeedByte(1);
  EXPECT_EQ(keyOf(p), keyOf(p.bytes()));
}

TEST(KadRoutingTable, NearestIsSortedByDistanceToTheTarget) {
  RoutingTable table(peerFromSeedByte(1));
  std::vector<PeerId> all;
  for (int i = 2; i < 40; ++i) {
    all.push_back(peerFromSeedByte(static_cast<uint8_t>(i)));
    table.add(all.back());
  }
  const Key target = keyOf(peerFromSeedByte(200));
  auto near = table.nearest(target, 5);
  ASSERT_EQ(near.size(), 5u);
  std::sort(all.begin(), all.end(),
            [&](const PeerId& a, const PeerId& b) { return closer(target, keyOf(a), keyOf(b)); });
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(near[i], all[i]);
  // Asking for more than there are gives all of them.
  EXPECT_EQ(table.nearest(target, 1000).size(), table.size());
}

TEST(KadRoutingTable, FullBucketsKeepTheirPeersAndSelfIsNeverAdded) {
  const PeerId self = peerFromSeedByte(1);
  RoutingTable table(self, 2);
  EXPECT_FALSE(table.add(self));
  // About half of all peers share no prefix bit with us and fall into bucket 0.
  std::vector<PeerId> bucket0;
  for (int i = 2; i < 255 && bucket0.size() < 3; ++i) {
    PeerId p = peerFromSeedByte(static_cast<uint8_t>(i));
    if (commonPrefixLength(keyOf(self), keyOf(p)) == 0) bucket0.push_back(p);
  }
  ASSERT_EQ(bucket0.size(), 3u);
  EXPECT_TRUE(table.add(bucket0[0]));
  EXPECT_TRUE(table.add(bucket0[1]));
  EXPECT_FALSE(table.add(bucket0[2]));
  EXPECT_TRUE(table.add(bucket0[0]));  // already there: seen again
  EXPECT_EQ(table.size(), 2u);
  table.remove(bucket0[0]);
  EXPECT_FALSE(table.contains(bucket0[0]));
  EXPECT_TRUE(table.add(bucket0[2]));
  EXPECT_EQ(table.bucketCount(), 1u);
}

}  // namespace
}  // namespace p2p::kad
