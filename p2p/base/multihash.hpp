// Multihash (identity and sha2-256) and CIDv1, as far as peer IDs and DHT keys need them.
//
// All types are plain values and all functions are pure, so both are safe to use from any
// thread. Decoders accept only the canonical encoding, so decode(x).encode() == x.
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

inline constexpr size_t kSha256Size = 32;
// Identity multihashes carry their data inline; decoding refuses longer ones so a peer
// cannot make us hold large blobs under the name of a hash.
inline constexpr size_t kMaxIdentityDigestSize = 128;

struct Multihash {
  uint64_t code = 0;
  Bytes digest;

  Bytes encode() const;  // varint code, varint length, digest
  // Parses exactly one multihash filling all of `data`; the digest length must match.
  // Only identity (at most kMaxIdentityDigestSize bytes) and sha2-256 (32 bytes) are accepted.
  static Result<Multihash> decode(BytesView data);

  friend bool operator==(const Multihash&, const Multihash&) = default;
};

Multihash identityMultihash(BytesView data);
Multihash sha256Multihash(BytesView data);

Bytes sha256(BytesView data);

struct Cid {
  uint64_t codec = kCodecRaw;
  Multihash hash;

  Bytes encode() const;          // 0x01, varint codec, multihash
  std::string toString() const;  // multibase base32 lower case, 'b' prefix
  static Result<Cid> decode(BytesView data);
  // Multibase 'b' (lower case) or 'B' (upper case) base32 CIDv1 only, without padding;
  // letters of the other case are refused.
  static Result<Cid> parse(std::string_view text);

  friend bool operator==(const Cid&, const Cid&) = default;
};

}  // namespace p2p
