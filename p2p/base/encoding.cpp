/*
 * Converts bytes to hex, base58, base32 and base64 text and back. Hex maps half-bytes directly;
 * base58 treats the input as one big number and converts its base; base32 and base64 move bits
 * through fixed groups. Apart from hex, the decoders look characters up in reverse tables derived
 * from the same alphabets the encoders index, so the two directions cannot drift apart. Malformed
 * text comes back as kInvalidArgument, never as a partial result.
 */
#include "p2p/base/encoding.hpp"

#include <array>

namespace p2p {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup table: 0xff for characters outside the alphabet.
std::array<uint8_t, 256> reverseTable(std::string_view alphabet) {
  // 0xff can mark a missing character because the longest alphabet here has 64 symbols, so real
  // values stop at 63.
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index. Lookups in the decoders cast for the same reason.
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

// Accepts both cases although hexEncode writes lower case; -1 marks a character that is not a hex
// digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(BytesView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  // Checked first so that text[i + 1] in the loop stays in range.
  if (text.size() % 2 != 0) return fail(ErrorKind::kInvalidArgument, "odd-length hex");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorKind::kInvalidArgument, "invalid hex character");
    // Two digits make one byte: "4f" gives 4 << 4 | 15 = 0x4f.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Leading zero bytes add nothing to the number, so they are counted apart and written as '1's.
// Example: {0x00, 0x3a} has one zero and the number 58, which is digits 1, 0 in base 58, giving
// "121".
std::string base58Encode(BytesView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough digits for the big number.
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  // Count of base-58 digits in use, held at the back of `digits` with the least significant last.
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Multiplies the number by 256 and adds the next byte. The loop must pass through the digits
    // in use even when carry is 0, since the higher ones still need multiplying.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  // Skips the unused front of the buffer, whose size is an upper estimate; otherwise spurious
  // leading '1's would appear.
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kBase58[*it]);
  return out;
}

// Mirrors base58Encode: each character multiplies the number by 58 and adds its value. "121" gives
// one zero byte, then 1 * 58 + 0 = 0x3a. Empty text decodes to no bytes.
Result<Bytes> base58Decode(std::string_view text) {
  // Built on the first call and then shared; initialisation of a function-local static is
  // thread-safe.
  static const auto table = reverseTable(kBase58);
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) < 0.733.
  std::vector<uint8_t> bytes((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == 0xff) return fail(ErrorKind::kInvalidArgument, "invalid base58 character");
    uint32_t carry = v;
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(zeros, 0);
  // Copies just the bytes in use, so that the zero bytes of the result come from the leading '1's
  // alone.
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

std::string base32Encode(BytesView data, Base32Case letterCase, bool pad) {
  const std::string_view alphabet = letterCase == Base32Case::kUpper ? kBase32Upper : kBase32Lower;
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  // The low `bits` bits of `buffer` are still to be written. Older bits may shift out of the top
  // unharmed, because at most 12 are pending at once.
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Fills the last symbol with zero bits on the right. The byte 0x66 gives 01100 and 110 plus 00,
  // that is 12 and 24: "MY", or "MY======" with padding.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<Bytes> base32Decode(std::string_view text, bool allowPad) {
  static const auto upper = reverseTable(kBase32Upper);
  static const auto lower = reverseTable(kBase32Lower);
  size_t end = text.size();
  // When padding is not allowed, '=' stays in the text and fails as a character outside the
  // alphabet, if the length check does not refuse it first.
  if (allowPad && end > 0 && text[end - 1] == '=') {
    if (text.size() % 8 != 0) return fail(ErrorKind::kInvalidArgument, "bad base32 padding");
    while (end > 0 && text[end - 1] == '=') --end;
  }
  // Valid unpadded lengths leave 0, 2, 4, 5 or 7 symbols in the last group.
  const size_t rest = end % 8;
  // One symbol holds 5 bits, too few for a byte; three or six symbols would leave 7 or 6 bits
  // over, meaning a whole symbol that carries no data.
  if (rest == 1 || rest == 3 || rest == 6) {
    return fail(ErrorKind::kInvalidArgument, "bad base32 length");
  }
  // Padding must exactly fill the last group: two symbols need six '='. A full group needs none,
  // so a group of eight '=' is refused.
  if (end != text.size() && text.size() - end != (8 - rest) % 8) {
    return fail(ErrorKind::kInvalidArgument, "bad base32 padding");
  }
  Bytes out;
  out.reserve(end * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    uint8_t v = upper[c];
    // The case is chosen per character, so mixed-case text decodes too; the digits 2 to 7 have the
    // same value in both tables.
    if (v == 0xff) v = lower[c];
    if (v == 0xff) return fail(ErrorKind::kInvalidArgument, "invalid base32 character");
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be the zeros base32Encode adds. Without this, "MZ" would decode to 0x66
  // just as "MY" does.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    return fail(ErrorKind::kInvalidArgument, "non-zero trailing base32 bits");
  }
  return out;
}

std::string base64Encode(BytesView data, Base64Alphabet alphabet, bool pad) {
  const std::string_view a = alphabet == Base64Alphabet::kStandard ? kBase64Std : kBase64Url;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    // No mask is needed for the first symbol: `v` has 24 bits, so the shift leaves six.
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives two symbols, the second filled with four zero bits: 0x66 becomes 25
  // and 32, "Zg==". Two leftover bytes give three symbols.
  if (rest == 1) {
    const uint32_t v = data[i] << 16;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  static const auto stdTable = reverseTable(kBase64Std);
  static const auto urlTable = reverseTable(kBase64Url);
  const auto& table = alphabet == Base64Alphabet::kStandard ? stdTable : urlTable;
  size_t end = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return fail(ErrorKind::kInvalidArgument, "bad base64 length");
    // Strips at most two '='; a third, or one inside the text, fails the table lookup below.
    if (end > 0 && text[end - 1] == '=') --end;
    if (end > 0 && text[end - 1] == '=') --end;
  } else if (end % 4 == 1) {
    // A single symbol in the last group has 6 bits and cannot hold a byte.
    return fail(ErrorKind::kInvalidArgument, "bad base64 length");
  }
  Bytes out;
  out.reserve(end * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == 0xff) return fail(ErrorKind::kInvalidArgument, "invalid base64 character");
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // "Zh==" would leave the bits 0001 after 0x66, so it is refused in favour of "Zg==".
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) {
    return fail(ErrorKind::kInvalidArgument, "bad base64 trailing bits");
  }
  return out;
}

}  // namespace p2p
