/*
 * Makes connecting codes from secure random bytes, and derives the texts two devices work out
 * independently and then compare or look up. Rendezvous keys come from one labelled hash, and a
 * code is normalised before it, so typing differences in case or dashes give the same key. Labels,
 * alphabet and byte order must therefore match on both devices.
 */
#include "core/pairing/codes.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "core/base/build_settings.hpp"
#include "core/base/text.hpp"
#include "p2p/base/bytes.hpp"
#include "p2p/base/encoding.hpp"

namespace core {
namespace {

// The two labels keep the inputs apart, so a code and a peer ID with equal text still get
// different keys.
constexpr std::string_view kCodeKeyLabel = "orvella-pylon/v1/";
constexpr std::string_view kPeerKeyLabel = "orvella-pylon/peer/v1/";

// The rendezvous key for a digest input: the prefix and the first 16 digest bytes.
std::string rendezvousKey(std::string_view label, std::string_view name) {
  std::string input;
  input.reserve(label.size() + name.size());
  input.append(label).append(name);
  const p2p::Bytes digest = p2p::sha256(p2p::asBytes(input));
  // 16 bytes are 128 bits, which take 26 base32 characters unpadded; with the 9 of the prefix that
  // makes kRendezvousKeyLength.
  return std::string(kRendezvousPrefix) +
         p2p::base32Encode(p2p::BytesView(digest).first(16), p2p::Base32Case::kUpper, false);
}

}  // namespace

std::string codeFromRandomBytes(std::span<const uint8_t, 15> random) {
  // 12 symbols of 5 bits use the first 60 bits; read them most significant bit first.
  std::string code;
  code.reserve(14);
  for (size_t i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code.push_back('-');
    const size_t bit = i * 5;
    // A symbol can straddle two bytes, so both are joined first. For i = 1, bit is 5 and the shift
    // 6, which leaves bits 5 to 9.
    const unsigned pair = (unsigned{random[bit / 8]} << 8) | random[bit / 8 + 1];
    const unsigned symbol = (pair >> (11 - bit % 8)) & 0x1f;
    code.push_back(kCodeAlphabet[symbol]);
  }
  return code;
}

p2p::Result<std::string> newConnectingCode() {
  std::array<uint8_t, 15> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    char reason[256] = "unknown error";
    // An empty OpenSSL error queue gives 0, and the default text stays.
    if (const unsigned long err = ERR_get_error(); err != 0) {
      ERR_error_string_n(err, reason, sizeof reason);
    }
    return p2p::fail(p2p::ErrorKind::kInternal,
                     std::string("reading the secure random source: ") + reason);
  }
  return codeFromRandomBytes(random);
}

std::string normalizeCode(std::string_view text) {
  std::string out;
  for (char ch : trimSpace(text)) {
    if (ch == '-' || ch == ' ' || ch == '\t') continue;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    out.push_back(ch);
  }
  return out;
}

std::string confirmCode(const p2p::PeerId& a, const p2p::PeerId& b) {
  std::string first = a.toBase58();
  std::string second = b.toBase58();
  // Sorting the IDs gives both devices the same input, whichever calls itself a.
  if (second < first) std::swap(first, second);
  std::string input;
  input.append(build::kConfirmLabel).append(first).append("\n").append(second);
  const p2p::Bytes digest = p2p::sha256(p2p::asBytes(input));
  const uint32_t n = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                     (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  char text[8];
  // Leading zeros are kept: a remainder of 42 shows as "000042".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1000000));
  return text;
}

std::string codeRendezvous(std::string_view code) {
  return rendezvousKey(kCodeKeyLabel, normalizeCode(code));
}

std::string peerRendezvous(const p2p::PeerId& peer) {
  return rendezvousKey(kPeerKeyLabel, peer.toBase58());
}

p2p::Cid rendezvousContentId(std::string_view key) {
  return p2p::Cid{p2p::kCodecRaw, p2p::sha256Multihash(p2p::asBytes(key))};
}

}  // namespace core
