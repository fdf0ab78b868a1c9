#include "core/sftp/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace core::sftp {
namespace {

p2p::Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

TEST(SftpPacket, FrameSizeWaitsForWholePacketsAndRefusesBadLengths) {
  struct Case {
    const char* name;
    p2p::Bytes buf;
    bool ok;
    size_t want;
  };
  p2p::Bytes whole = be32(3);
  whole.insert(whole.end(), {1, 2, 3, 9, 9});
  p2p::Bytes partial = be32(3);
  partial.push_back(1);
  const Case cases[] = {
      {"empty", {}, true, 0},
      {"length field incomplete", {0, 0, 0}, true, 0},
      {"body incomplete", partial, true, 0},
      {"whole packet then more", whole, true, 7},
      {"zero length", be32(0), false, 0},
      {"over the cap", be32(kMaxIncomingPacket + 1), false, 0},
      {"huge", be32(0xffffffff), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = frameSize(c.buf);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().kind(), p2p::ErrorKind::kProtocol);
    }
  }
}

TEST(SftpPacket, AWriteOfTheAdvertisedSizeFitsTheFrameCap) {
  Request r;
  r.type = PacketType::kWrite;
  r.id = 1;
  r.handle = "1";
  const p2p::Bytes data(kMaxWriteLength + 1024, 0xab);  // a bit more than advertised
  r.data = data;
  Buffer b;
  encodeRequest(b, r);
  auto size = frameSize(b.view());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, b.size());
  auto back = decodeRequest(b.view().subspan(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(SftpPacket, AttrsRoundTripForEveryFlagCombination) {
  Attrs full;
  full.size = 1ull << 40;
  full.uid = 1000;
  full.gid = 100;
  full.permissions = 0100644;
  full.atime = 1;
  full.mtime = 0xfffffffe;
  full.extended = {{"a@b", "x"}, {"c@d", std::string("\0\1", 2)}};
  for (uint32_t bits = 0; bits < 32; ++bits) {
    SCOPED_TRACE(bits);
    Attrs a = full;
    a.flags = (bits & 0xf) | ((bits & 0x10) ? kAttrExtended : 0);
    // Fields whose flag is off are neither written nor read.
    if (!(a.flags & kAttrSize)) a.size = 0;
    if (!(a.flags & kAttrUidGid)) a.uid = a.gid = 0;
    if (!(a.flags & kAttrPermissions)) a.permissions = 0;
    if (!(a.flags & kAttrAcModTime)) a.atime = a.mtime = 0;
    if (!(a.flags & kAttrExtended)) a.extended.clear();
    Buffer b;
    b.putAttrs(a);
    EXPECT_EQ(b.size(), attrsSize(a));
    Parser p(b.view());
    Attrs back;
    ASSERT_TRUE(p.attrs(back));
    EXPECT_EQ(back, a);
    EXPECT_EQ(p.remaining(), 0u);
  }
}

TEST(SftpPacket, MalformedRequestsAreRefusedWithTheirIdKnown) {
  struct Case {
    const char* name;
    p2p::Bytes packet;
    bool idKnown;
  };
  auto with = [](std::initializer_list<p2p::Bytes> parts) {
    p2p::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const p2p::Bytes id7 = be32(7);
  const Case cases[] = {
      {"empty", {}, false},
      {"init without version", {1, 0, 0}, false},
      {"open without flags", with({{3}, id7, be32(1), {'a'}}), true},
      {"string longer than packet", with({{17}, id7, be32(100), {'a', 'b'}}), true},
      {"read without length", with({{5}, id7, be32(1), {'h'}, be32(0), be32(0)}), true},
      {"attrs extended count beyond packet",
       with({{9}, id7, be32(1), {'p'}, be32(kAttrExtended), be32(0x10000000)}), true},
      {"attrs size truncated", with({{9}, id7, be32(1), {'p'}, be32(kAttrSize), be32(0)}), true},
      {"posix-rename without new path",
       with({{200}, id7, be32(24), p2p::toBytes(kPosixRenameExtension), be32(1), {'a'}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRequest(c.packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), p2p::ErrorKind::kProtocol);
    uint32_t id = 0;
    EXPECT_EQ(requestId(c.packet, id), c.idKnown);
    if (c.idKnown) {
      EXPECT_EQ(id, 7u);
    }
  }
}

TEST(SftpPacket, RepliesCarryTheirLengthAndCounts) {
  Buffer b;
  {
    DataReply d(b, 9, 100);
    std::memcpy(d.data(), "abc", 3);
    d.end(3);
  }
  NameReply n(b, 10);
  n.add("x", "long x", Attrs{});
  n.add("y", "long y", Attrs{});
  n.end();

  Parser p(b.view());
  uint32_t len = 0, id = 0, count = 0;
  uint8_t type = 0;
  std::string data;
  ASSERT_TRUE(p.u32(len) && p.u8(type) && p.u32(id) && p.string(data));
  EXPECT_EQ(len, 1 + 4 + 4 + 3u);
  EXPECT_EQ(PacketType(type), PacketType::kData);
  EXPECT_EQ(data, "abc");
  ASSERT_TRUE(p.u32(len) && p.u8(type) && p.u32(id) && p.u32(count));
  EXPECT_EQ(len, p.remaining() + 9);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(n.count(), 2u);
}

}  // namespace
}  // namespace core::sftp
