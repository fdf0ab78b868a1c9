// libp2p peer IDs: the multihash of a protobuf-encoded public key (identity multihash when
// the encoding is at most 42 bytes, as for Ed25519; sha2-256 otherwise).
#pragma once

#include <compare>
#include <functional>
#include <string>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/keys.hpp"

namespace p2p {

class PeerId {
 public:
  PeerId() = default;  // empty; valid() is false

  static PeerId fromPublicKey(const PublicKey& key);
  // The binary form: one identity or sha2-256 multihash.
  static Result<PeerId> fromBytes(BytesView multihash);
  // Base58btc multihash ("12D3KooW…", "Qm…") or a CIDv1 with the libp2p-key codec ("bafz…").
  static Result<PeerId> parse(std::string_view text);

  bool valid() const { return !bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string toBase58() const;
  std::string toCid() const;
  // The public key inlined in an identity multihash; not-found for hashed IDs.
  Result<PublicKey> extractPublicKey() const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;
  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  size_t operator()(const p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
