// Text encodings of bytes used by multiformats: hex, base58btc, base32 and base64.
// All functions are pure and thread-safe; decoders reject any character outside
// their alphabet and never allocate more than a small multiple of the input size.
#pragma once

#include <string>
#include <string_view>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

std::string hexEncode(BytesView data);  // lower case
Result<Bytes> hexDecode(std::string_view text);

// Bitcoin alphabet. Leading zero bytes become leading '1's and back.
std::string base58Encode(BytesView data);
Result<Bytes> base58Decode(std::string_view text);

// RFC 4648 base32. `kUpper` is the standard alphabet; `kLower` is the multibase 'b' form.
enum class Base32Case { kUpper, kLower };
std::string base32Encode(BytesView data, Base32Case letterCase = Base32Case::kUpper,
                         bool pad = false);
// Accepts either case; padding is accepted when `allowPad` and must then be complete.
Result<Bytes> base32Decode(std::string_view text, bool allowPad = true);

// RFC 4648 base64, standard or URL-safe alphabet, with or without padding.
enum class Base64Alphabet { kStandard, kUrl };
std::string base64Encode(BytesView data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         bool pad = true);
// With `pad` the text must be padded to a multiple of four; without, it must not be padded.
// Non-zero trailing bits are rejected, so every byte string has exactly one encoding.
Result<Bytes> base64Decode(std::string_view text,
                           Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true);

}  // namespace p2p
