#include "p2p/base/encoding.hpp"

#include <gtest/gtest.h>

#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

// RFC 4648 section 10 test vectors.
TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    std::string_view in, b32, b64;
  } cases[] = {
      {"", "", ""},
      {"f", "MY======", "Zg=="},
      {"fo", "MZXQ====", "Zm8="},
      {"foo", "MZXW6===", "Zm9v"},
      {"foob", "MZXW6YQ=", "Zm9vYg=="},
      {"fooba", "MZXW6YTB", "Zm9vYmE="},
      {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(base32Encode(asBytes(c.in), Base32Case::kUpper, true), c.b32);
    EXPECT_EQ(base64Encode(asBytes(c.in)), c.b64);
    EXPECT_EQ(base32Decode(c.b32).value(), toBytes(c.in));
    EXPECT_EQ(base64Decode(c.b64).value(), toBytes(c.in));
    // Unpadded and lower-case forms round-trip too.
    const std::string lower = base32Encode(asBytes(c.in), Base32Case::kLower, false);
    EXPECT_EQ(base32Decode(lower, false).value(), toBytes(c.in));
    const std::string url = base64Encode(asBytes(c.in), Base64Alphabet::kUrl, false);
    EXPECT_EQ(base64Decode(url, Base64Alphabet::kUrl, false).value(), toBytes(c.in));
  }
}

// Vectors of the multibase spec's test suite (base58btc and hex).
TEST(Encoding, Base58Vectors) {
  struct Case {
    std::string_view hex, b58;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"446563656e7472616c697a652065766572797468696e67212121",
       "36UQrhJq9fNDS7DiAHM9YXqDHMPfr4EMArvt"},
      {"00796573206d616e692021", "17paNL19xttacUY"},
      {"0000796573206d616e692021", "117paNL19xttacUY"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.b58));
    const Bytes raw = hexDecode(c.hex).value();
    EXPECT_EQ(base58Encode(raw), c.b58);
    EXPECT_EQ(base58Decode(c.b58).value(), raw);
  }
}

TEST(Encoding, RejectsMalformedText) {
  EXPECT_FALSE(base58Decode("0OIl").has_value());
  EXPECT_FALSE(base32Decode("MZXW6YR").has_value());     // non-zero trailing bits
  EXPECT_FALSE(base32Decode("M1======").has_value());    // '1' is not in the alphabet
  EXPECT_FALSE(base32Decode("MZ=").has_value());         // incomplete padding
  EXPECT_FALSE(base64Decode("Zm9").has_value());         // padded form needs 4-char groups
  EXPECT_FALSE(base64Decode("Zh==").has_value());        // non-zero trailing bits
  EXPECT_FALSE(base64Decode("Zg", Base64Alphabet::kStandard, true).has_value());
  EXPECT_FALSE(base64Decode("Zg==", Base64Alphabet::kUrl, false).has_value());
  EXPECT_FALSE(base64Decode("-_", Base64Alphabet::kStandard, false).has_value());
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
}

// Vectors of the multiformats unsigned-varint spec.
TEST(Varint, SpecVectors) {
  struct Case {
    uint64_t value;
    std::string_view hex;
  } cases[] = {
      {1, "01"},          {127, "7f"},           {128, "8001"},
      {255, "ff01"},      {300, "ac02"},         {16384, "808001"},
      {(1ull << 63) - 1, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hexEncode(encodeVarint(c.value)), c.hex);
    const Bytes raw = hexDecode(c.hex).value();
    auto r = readVarint(raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, raw.size());
  }
  for (std::string_view bad : {"", "80", "8000", "ffffffffffffffffff01"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(readVarint(hexDecode(bad).value()).has_value());
  }
}

}  // namespace
}  // namespace p2p
