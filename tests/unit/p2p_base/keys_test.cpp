#include "p2p/base/keys.hpp"

#include <gtest/gtest.h>

#include "p2p/base/encoding.hpp"

namespace p2p {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Test vectors of the libp2p peer-ids spec (hex of the protobuf encodings).
constexpr std::string_view kSpecEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSpecEd25519Public =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSpecSecp256k1Private =
    "0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB";
constexpr std::string_view kSpecSecp256k1Public =
    "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";

TEST(Keys, SpecEd25519VectorDerivesPublicKeyAndRoundTrips) {
  auto key = PrivateKey::unmarshal(hex(kSpecEd25519Private));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->publicKey().marshal(), hex(kSpecEd25519Public));
  EXPECT_EQ(key->marshal(), hex(kSpecEd25519Private));
  EXPECT_EQ(PublicKey::unmarshal(hex(kSpecEd25519Public)).value(), key->publicKey());

  // The same key rebuilt from its seed alone.
  auto again = PrivateKey::fromSeed(key->seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Keys, Rfc8032SignaturesMatch) {
  struct Case {
    std::string_view seed, pub, message, signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto key = PrivateKey::fromSeed(hex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKey().data(), hex(c.pub));
    EXPECT_EQ(key->publicKey().type(), KeyType::kEd25519);
    EXPECT_EQ(key->sign(hex(c.message)).value(), hex(c.signature));

    const PublicKey& pub = key->publicKey();
    EXPECT_TRUE(pub.verify(hex(c.message), hex(c.signature)).value());
    Bytes flipped = hex(c.signature);
    flipped[10] ^= 0x01;
    EXPECT_FALSE(pub.verify(hex(c.message), flipped).value());
    Bytes otherMessage = hex(c.message);
    otherMessage.push_back(0);
    EXPECT_FALSE(pub.verify(otherMessage, hex(c.signature)).value());
    EXPECT_FALSE(pub.verify(hex(c.message), BytesView(hex(c.signature)).first(63)).value());
  }
}

TEST(Keys, GeneratedKeysAreDistinctAndUsable) {
  auto a = PrivateKey::generate();
  auto b = PrivateKey::generate();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->seed(), b->seed());

  const Bytes file = a->marshal();
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), hex("08011240"));
  EXPECT_EQ(PrivateKey::unmarshal(file).value(), *a);

  const Bytes pub = a->publicKey().marshal();
  ASSERT_EQ(pub.size(), 36u);
  EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 4), hex("08011220"));

  const Bytes msg = toBytes("noise handshake payload");
  const Bytes sig = a->sign(msg).value();
  EXPECT_TRUE(a->publicKey().verify(msg, sig).value());
  EXPECT_FALSE(b->publicKey().verify(msg, sig).value());
}

TEST(Keys, PrivateKeyUnmarshalAcceptsLegacyFormOnlyWhenConsistent) {
  const Bytes current = hex(kSpecEd25519Private);
  const Bytes seed(current.begin() + 4, current.begin() + 36);
  const Bytes pub(current.begin() + 36, current.end());
  Bytes legacy = hex("08011260");
  legacy.insert(legacy.end(), seed.begin(), seed.end());
  legacy.insert(legacy.end(), pub.begin(), pub.end());
  legacy.insert(legacy.end(), pub.begin(), pub.end());

  auto key = PrivateKey::unmarshal(legacy);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->marshal(), current);  // written back in the current 64-byte form

  legacy.back() ^= 0x01;
  EXPECT_TRUE(PrivateKey::unmarshal(legacy).error().is(ErrorKind::kInvalidArgument));
}

TEST(Keys, PrivateKeyUnmarshalRejectsMalformedInput) {
  const Bytes good = hex(kSpecEd25519Private);
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    std::string_view name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"public half not derived from the seed", with([](Bytes& b) { b[67] ^= 0x80; })},
      {"seed only",
       [&] {
         Bytes b = hex("08011220");
         b.insert(b.end(), good.begin() + 4, good.begin() + 36);
         return b;
       }()},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", with([](Bytes& b) { b.push_back(0); })},
      {"secp256k1 key", hex(kSpecSecp256k1Private)},
      {"unknown key type", with([](Bytes& b) { b[1] = 9; })},
      {"data before type",
       [&] {
         Bytes b(good.begin() + 2, good.end());
         b.insert(b.end(), {0x08, 0x01});
         return b;
       }()},
      {"type repeated",
       [&] {
         Bytes b{0x08, 0x01};
         b.insert(b.end(), good.begin(), good.end());
         return b;
       }()},
      {"over-long type varint",
       [&] {
         Bytes b{0x08, 0x81, 0x00};
         b.insert(b.end(), good.begin() + 2, good.end());
         return b;
       }()},
      {"text instead of protobuf", toBytes("-----BEGIN PRIVATE KEY-----")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PrivateKey::unmarshal(c.input);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(ErrorKind::kInvalidArgument));
  }
}

TEST(Keys, PublicKeyUnmarshalParsesOtherTypesButOnlyEd25519Verifies) {
  auto secp = PublicKey::unmarshal(hex(kSpecSecp256k1Public));
  ASSERT_TRUE(secp) << secp.error().message();
  EXPECT_EQ(secp->type(), KeyType::kSecp256k1);
  EXPECT_EQ(secp->data().size(), 33u);
  EXPECT_EQ(secp->marshal(), hex(kSpecSecp256k1Public));
  EXPECT_TRUE(secp->verify(toBytes("m"), Bytes(64)).error().is(ErrorKind::kInvalidArgument));

  // A 32-byte string that is not a point on the curve never verifies.
  const PublicKey bogus(KeyType::kEd25519, Bytes(32, 0xff));
  auto r = bogus.verify(toBytes("m"), Bytes(64));
  EXPECT_FALSE(r && *r);
  // Nor does a key of the wrong size, however it was built.
  EXPECT_FALSE(PublicKey(KeyType::kEd25519, Bytes(31)).verify(toBytes("m"), Bytes(64)));
}

TEST(Keys, PublicKeyUnmarshalRejectsMalformedInput) {
  const Bytes good = hex(kSpecEd25519Public);
  struct Case {
    std::string_view name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"type only", hex("0801")},
      {"data only", Bytes(good.begin() + 2, good.end())},
      {"Ed25519 key of 31 bytes", concat(hex("0801121f"), Bytes(31, 1))},
      {"Ed25519 key of 33 bytes", concat(hex("08011221"), Bytes(33, 1))},
      {"unknown key type", hex("08041201aa")},
      {"fields reversed", hex("1201aa0802")},
      {"unknown field", hex("08021201aa1801")},
      {"length past end", hex("08021205aa")},
      {"trailing byte", concat(good, hex("00"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::unmarshal(c.input);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace p2p
