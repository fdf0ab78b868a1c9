// Ed25519 identity keys with the libp2p protobuf key encoding
// (libp2p peer-ids spec: PublicKey/PrivateKey messages with KeyType and Data).
//
// Keys are immutable values, safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

enum class KeyType : int { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

class PublicKey {
 public:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}

  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }  // raw key bytes (32 bytes for Ed25519)

  // Deterministic protobuf encoding: field 1 (type), field 2 (data).
  Bytes marshal() const;
  // Parses the protobuf encoding. Key types other than Ed25519 are parsed but cannot verify.
  // Only the canonical encoding is accepted (marshal() gives back `data`), because peer IDs
  // are derived from these bytes and one key must not have several IDs. An Ed25519 key must
  // hold exactly 32 bytes.
  static Result<PublicKey> unmarshal(BytesView data);

  // True when `signature` is a valid signature of `message`; an error for unsupported key types
  // and for an Ed25519 key that is not a curve point.
  Result<bool> verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyType type_;
  Bytes data_;
};

// An Ed25519 private key. The seed is wiped from memory when the key is destroyed.
class PrivateKey {
 public:
  static Result<PrivateKey> generate();  // from OpenSSL's secure random generator
  static Result<PrivateKey> fromSeed(BytesView seed32);
  // Parses the canonical protobuf encoding whose data is the 64-byte seed||public form
  // (68 bytes in all); the public half must match the seed. The older 96-byte form
  // seed||public||public is accepted too when both public copies match the seed.
  static Result<PrivateKey> unmarshal(BytesView data);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  Bytes marshal() const;  // 68 bytes: 08 01 12 40, seed, public key
  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const PublicKey& publicKey() const { return public_; }
  Result<Bytes> sign(BytesView message) const;  // 64-byte Ed25519 signature

  friend bool operator==(const PrivateKey&, const PrivateKey&) = default;

 private:
  PrivateKey(std::array<uint8_t, 32> seed, PublicKey pub) : seed_(seed), public_(std::move(pub)) {}
  std::array<uint8_t, 32> seed_;
  PublicKey public_;
};

}  // namespace p2p
