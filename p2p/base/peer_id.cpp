#include "p2p/base/peer_id.hpp"

#include "p2p/base/encoding.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

// libp2p peer IDs: public keys whose encoding fits in 42 bytes are inlined.
constexpr size_t kMaxInlineKeySize = 42;

// The longest text form of any valid peer ID is a CID of an inlined 42-byte key
// (75 characters); anything much longer is refused before the quadratic base58 decoder.
constexpr size_t kMaxTextSize = 128;

}  // namespace

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  const Bytes encoded = key.marshal();
  if (encoded.size() <= kMaxInlineKeySize) return PeerId(identityMultihash(encoded).encode());
  return PeerId(sha256Multihash(encoded).encode());
}

Result<PeerId> PeerId::fromBytes(BytesView multihash) {
  auto mh = Multihash::decode(multihash);
  if (!mh) return fail(mh.error().withContext("peer ID"));
  switch (mh->code) {
    case kMultihashSha256:
      break;
    case kMultihashIdentity: {
      // An inlined key must be one that fromPublicKey would inline: a longer key is always
      // hashed, and accepting it here would give one key two different IDs.
      if (mh->digest.size() > kMaxInlineKeySize) {
        return fail(ErrorKind::kInvalidArgument, "peer ID: inlined public key too long");
      }
      auto key = PublicKey::unmarshal(mh->digest);
      if (!key) return fail(key.error().withContext("peer ID"));
      break;
    }
    default:
      return fail(ErrorKind::kInvalidArgument, "peer ID: unsupported multihash");
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() > kMaxTextSize) {
    return fail(ErrorKind::kInvalidArgument, "peer ID text too long");
  }
  if (text.starts_with("1") || text.starts_with("Qm")) {
    auto raw = base58Decode(text);
    if (!raw) return fail(raw.error().withContext("peer ID"));
    return fromBytes(*raw);
  }
  if (text.starts_with("b") || text.starts_with("B")) {
    auto cid = Cid::parse(text);
    if (!cid) return fail(cid.error().withContext("peer ID"));
    if (cid->codec != kCodecLibp2pKey) {
      return fail(ErrorKind::kInvalidArgument, "peer ID: CID codec is not libp2p-key");
    }
    return fromBytes(cid->hash.encode());
  }
  return fail(ErrorKind::kInvalidArgument, "not a peer ID");
}

std::string PeerId::toBase58() const { return base58Encode(bytes_); }

std::string PeerId::toCid() const {
  if (!valid()) return {};
  // The stored bytes are a multihash that fromBytes or fromPublicKey already checked.
  Bytes cid{0x01};
  appendVarint(cid, kCodecLibp2pKey);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return "b" + base32Encode(cid, Base32Case::kLower, false);
}

Result<PublicKey> PeerId::extractPublicKey() const {
  auto mh = Multihash::decode(bytes_);
  if (!mh) return fail(mh.error().withContext("peer ID"));
  if (mh->code != kMultihashIdentity) {
    return fail(ErrorKind::kNotFound, "peer ID does not inline its public key");
  }
  return PublicKey::unmarshal(mh->digest);
}

}  // namespace p2p
