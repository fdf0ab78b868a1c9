// Multihash (identity and sha2-256) and CIDv1, as far as peer IDs and DHT keys need them.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;

inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

struct Multihash {
  uint64_t code = 0;
  Bytes digest;

  Bytes encode() const;  // varint code, varint length, digest
  // Parses exactly one multihash filling all of `data`; the digest length must match.
  static Result<Multihash> decode(BytesView data);
};

Multihash identityMultihash(BytesView data);
Multihash sha256Multihash(BytesView data);

Bytes sha256(BytesView data);

struct Cid {
  uint64_t codec = kCodecRaw;
  Multihash hash;

  Bytes encode() const;            // 0x01, varint codec, multihash
  std::string toString() const;    // multibase base32 lower case, 'b' prefix
  static Result<Cid> decode(BytesView data);
  static Result<Cid> parse(std::string_view text);  // multibase 'b'/'B' base32 CIDv1 only
};

}  // namespace p2p
