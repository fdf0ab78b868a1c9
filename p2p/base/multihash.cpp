#include "p2p/base/multihash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "p2p/base/encoding.hpp"
#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

constexpr uint64_t kCidVersion1 = 1;

// A CID holds three varints and a bounded digest, so its text is never longer than this.
constexpr size_t kMaxCidTextSize = 512;

// Reads one multihash from the front of `data`, returning it and the bytes it used.
Result<std::pair<Multihash, size_t>> readMultihash(BytesView data) {
  auto code = readVarint(data);
  if (!code) return fail(code.error().withContext("multihash code"));
  auto length = readVarint(data.subspan(code->length));
  if (!length) return fail(length.error().withContext("multihash length"));
  switch (code->value) {
    case kMultihashIdentity:
      if (length->value > kMaxIdentityDigestSize) {
        return fail(ErrorKind::kInvalidArgument, "identity multihash too long");
      }
      break;
    case kMultihashSha256:
      if (length->value != kSha256Size) {
        return fail(ErrorKind::kInvalidArgument, "sha2-256 multihash digest is not 32 bytes");
      }
      break;
    default:
      return fail(ErrorKind::kInvalidArgument, "unsupported multihash code");
  }
  const size_t header = code->length + length->length;
  // The length was bounded above, so the cast and the sum cannot overflow.
  const size_t digestSize = static_cast<size_t>(length->value);
  if (data.size() - header < digestSize) {
    return fail(ErrorKind::kInvalidArgument, "multihash digest truncated");
  }
  const auto digest = data.subspan(header, digestSize);
  return std::pair{Multihash{code->value, Bytes(digest.begin(), digest.end())},
                   header + digestSize};
}

}  // namespace

Bytes Multihash::encode() const {
  Bytes out;
  out.reserve(2 * kMaxVarintLen + digest.size());
  appendVarint(out, code);
  appendVarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Multihash> Multihash::decode(BytesView data) {
  auto read = readMultihash(data);
  if (!read) return fail(read.error());
  if (read->second != data.size()) {
    return fail(ErrorKind::kInvalidArgument, "trailing bytes after multihash");
  }
  return std::move(read->first);
}

Multihash identityMultihash(BytesView data) {
  return Multihash{kMultihashIdentity, Bytes(data.begin(), data.end())};
}

Multihash sha256Multihash(BytesView data) { return Multihash{kMultihashSha256, sha256(data)}; }

Bytes sha256(BytesView data) {
  Bytes out(kSha256Size);
  unsigned int size = 0;
  // EVP_Digest fails only when the library cannot allocate; a hash of the wrong value would be
  // worse than stopping, so that is treated as fatal.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kSha256Size) {
    std::abort();
  }
  return out;
}

Bytes Cid::encode() const {
  Bytes out;
  appendVarint(out, kCidVersion1);
  appendVarint(out, codec);
  const Bytes mh = hash.encode();
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string Cid::toString() const {
  return "b" + base32Encode(encode(), Base32Case::kLower, false);
}

Result<Cid> Cid::decode(BytesView data) {
  auto version = readVarint(data);
  if (!version) return fail(version.error().withContext("CID version"));
  if (version->value != kCidVersion1) {
    return fail(ErrorKind::kInvalidArgument, "unsupported CID version");
  }
  data = data.subspan(version->length);
  auto codec = readVarint(data);
  if (!codec) return fail(codec.error().withContext("CID codec"));
  auto hash = Multihash::decode(data.subspan(codec->length));
  if (!hash) return fail(hash.error().withContext("CID"));
  return Cid{codec->value, std::move(*hash)};
}

Result<Cid> Cid::parse(std::string_view text) {
  if (text.size() > kMaxCidTextSize) return fail(ErrorKind::kInvalidArgument, "CID text too long");
  if (text.empty() || (text[0] != 'b' && text[0] != 'B')) {
    return fail(ErrorKind::kInvalidArgument, "CID is not multibase base32");
  }
  const bool lower = text[0] == 'b';
  const std::string_view body = text.substr(1);
  // The base32 decoder accepts either case; multibase ties the case to the prefix.
  for (char c : body) {
    if (lower ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z')) {
      return fail(ErrorKind::kInvalidArgument, "CID base32 letter case does not match prefix");
    }
  }
  auto raw = base32Decode(body, false);
  if (!raw) return fail(raw.error().withContext("CID"));
  return decode(*raw);
}

}  // namespace p2p
