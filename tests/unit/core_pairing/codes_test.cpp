/*
 * Pins the pairing formats to fixed answers: the connecting code, the rendezvous keys made from a
 * code or a peer id, and the six-digit confirm code of two peers. A code is built from random
 * bytes, normalised, turned into a key and then into a content id. Peer ids come from fixed seeds,
 * so the results repeat on each run. Devices work these values out separately, so a changed answer
 * would stop them agreeing with devices that still compute the old one.
 */
#include "core/pairing/codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "p2p/base/keys.hpp"

namespace core {
namespace {

// Known answers below were computed independently (Python hashlib, base64 and an Ed25519
// library) from the same inputs.

p2p::PeerId peerFromSeed(std::array<uint8_t, 32> seed) {
  auto key = p2p::PrivateKey::fromSeed(seed);
  if (!key) {
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
    // caller then goes on with an empty id.
    ADD_FAILURE() << key.error().message();
    return {};
  }
  return p2p::PeerId::fromPublicKey(key->publicKey());
}

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

bool isCodeShape(const std::string& code) {
  // Twelve characters in groups of four, with hyphens at positions 4 and 9, make 14.
  if (code.size() != 14 || code[4] != '-' || code[9] != '-') return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4 || i == 9) continue;
    if (kCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST(ConnectingCode, GeneratedShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = newConnectingCode();
    ASSERT_TRUE(code) << code.error().message();
    ASSERT_TRUE(isCodeShape(*code)) << *code;
    EXPECT_EQ(normalizeCode(*code).size(), 12u);
    seen.insert(*code);
  }
  EXPECT_EQ(seen.size(), 200u);  // 60 random bits: a repeat would mean a broken source
}

// Each character takes five bits, highest first, so twelve use the first 60 of the 120 bits given.
// In the third case 0x10 0x11 0x12 starts 00010 00000 01000 10001, which is 2, 0, 8 and H.
TEST(ConnectingCode, FromRandomBytesMsbFirst) {
  struct Case {
    std::array<uint8_t, 15> random;
    const char* want;
  } cases[] = {
      {{}, "0000-0000-0000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ZZZZ-ZZZZ-ZZZZ"},
      {{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e},
       "208H-44RM-2MB1"},
      {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff, 0x00, 0x7f},
       "VTPV-XVR1-4D2P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(codeFromRandomBytes(c.random), c.want);
  }
}

// Hyphens, spaces and tabs go wherever they stand, while a line break goes only at the ends.
// Upper-casing touches ASCII letters alone, so the UTF-8 bytes of the last non-blank case pass
// through unchanged.
TEST(ConnectingCode, Normalize) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"as shown", "7K3M-9PQR-XW2A", "7K3M9PQRXW2A"},
      {"typed loosely", " 7k3m-9pqr-xw 2a\t", "7K3M9PQRXW2A"},
      {"spaces and tabs inside", "7k3m 9pqr\txw2a", "7K3M9PQRXW2A"},
      {"no-break space and newline around",
       "\xc2\xa0"
       "7k3m9pqrxw2a\r\n",
       "7K3M9PQRXW2A"},
      {"no look-alike mapping", "o0-il", "O0IL"},
      {"other characters kept", "ab\ncd_\xc3\xa4", "AB\nCD_\xc3\xa4"},
      {"blank", " \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeCode(c.in), c.want);
  }
}

TEST(Rendezvous, CodeKey) {
  const std::string key = codeRendezvous("7K3M-9PQR-XW2A");
  EXPECT_EQ(key, "ovpylon1-RPV5IG627QRKFMPQYBQDYZHBGQ");
  EXPECT_EQ(key.size(), kRendezvousKeyLength);
  EXPECT_TRUE(key.starts_with(kRendezvousPrefix));
  // The key is of the normalised code.
  EXPECT_EQ(codeRendezvous(" 7k3m-9pqr-xw 2a\t"), key);
  // Only the last character differs, A against B, and the key must still change.
  EXPECT_NE(codeRendezvous("7K3M-9PQR-XW2B"), key);

  // The content id depends on nothing but the key, so two devices holding the same code arrive at
  // the same one.
  const p2p::Cid cid = rendezvousContentId(key);
  EXPECT_EQ(cid.codec, p2p::kCodecRaw);
  EXPECT_EQ(cid.hash.code, p2p::kMultihashSha256);
  EXPECT_EQ(cid.toString(), "bafkreidd7mytfl65ilgri2vapkwpwoqjflso3mqdlsb5fob35cc5a6y6zy");
}

TEST(Rendezvous, PeerKey) {
  const p2p::PeerId a = peerFromSeed(filled(1));
  // Checked first, so a change in how ids are derived shows up here and not as a puzzling key
  // mismatch.
  ASSERT_EQ(a.toBase58(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
  const std::string key = peerRendezvous(a);
  EXPECT_EQ(key, "ovpylon1-FYSMHV3BKYENXUEGMWXBM6FTCI");
  EXPECT_EQ(key.size(), kRendezvousKeyLength);
}

TEST(ConfirmCode, KnownAnswersAndSymmetry) {
  const p2p::PeerId a = peerFromSeed(filled(1));  // 12D3KooWK99V...
  const p2p::PeerId b = peerFromSeed(filled(2));  // 12D3KooWJWoa..., sorts first
  std::array<uint8_t, 32> seed{};
  // This seed gives a code that starts with zeros. Printed as a plain number, 002177 would shrink
  // to 2177.
  seed[0] = 46;
  const p2p::PeerId c = peerFromSeed(seed);

  struct Case {
    const char* name;
    p2p::PeerId x, y;
    const char* want;
  } cases[] = {
      {"a,b", a, b, "970392"},
      {"b,a", b, a, "970392"},
      {"leading zeros kept", a, c, "002177"},
      {"leading zeros kept, swapped", c, a, "002177"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(confirmCode(t.x, t.y), t.want);
  }
}

}  // namespace
}  // namespace core
