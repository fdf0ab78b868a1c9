#include "p2p/base/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/pb/crypto.pb.h"

namespace p2p {
namespace {

// libp2p peer-ids spec: Ed25519 private key data is seed||public (64 bytes); older
// implementations wrote seed||public||public (96 bytes).
constexpr size_t kPrivateDataSize = 2 * kEd25519KeySize;
constexpr size_t kLegacyPrivateDataSize = 3 * kEd25519KeySize;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Error cryptoError(std::string_view what) {
  return Error(ErrorKind::kInternal, std::string(what) + " failed");
}

bool validType(int type) { return pb::KeyType_IsValid(type); }

// Parses a protobuf key message and insists on the canonical encoding: the lite runtime
// accepts reordered, repeated and unknown fields and over-long varints, all of which
// would let one key be written in many ways.
template <class Message>
Result<Message> parseCanonical(BytesView data, std::string_view what) {
  Message msg;
  // ParsePartialFromArray plus IsInitialized is ParseFromArray without the library's log
  // line for every message that misses a required field. An unknown enum value leaves the
  // required type unset, so a parsed type is always a known one.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) ||
      !msg.IsInitialized()) {
    return fail(ErrorKind::kInvalidArgument, "malformed " + std::string(what));
  }
  // Unknown fields would survive the round trip below, so they are refused on their own.
  if (!msg.unknown_fields().empty()) {
    return fail(ErrorKind::kInvalidArgument, "unknown field in " + std::string(what));
  }
  std::string again = msg.SerializeAsString();
  const bool canonical =
      again.size() == data.size() && std::memcmp(again.data(), data.data(), data.size()) == 0;
  OPENSSL_cleanse(again.data(), again.size());
  if (!canonical) return fail(ErrorKind::kInvalidArgument, "non-canonical " + std::string(what));
  return msg;
}

Result<Bytes> rawPublicFromSeed(BytesView seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return fail(cryptoError("creating Ed25519 key"));
  Bytes pub(kEd25519KeySize);
  size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &size) != 1 || size != kEd25519KeySize) {
    return fail(cryptoError("reading Ed25519 public key"));
  }
  return pub;
}

}  // namespace

Bytes PublicKey::marshal() const {
  pb::PublicKey msg;
  msg.set_type(static_cast<pb::KeyType>(type_));
  msg.set_data(data_.data(), data_.size());
  const std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<PublicKey> PublicKey::unmarshal(BytesView data) {
  auto msg = parseCanonical<pb::PublicKey>(data, "public key");
  if (!msg) return fail(msg.error());
  if (!validType(msg->type())) return fail(ErrorKind::kInvalidArgument, "unknown key type");
  const auto type = static_cast<KeyType>(msg->type());
  if (type == KeyType::kEd25519 && msg->data().size() != kEd25519KeySize) {
    return fail(ErrorKind::kInvalidArgument, "Ed25519 public key is not 32 bytes");
  }
  return PublicKey(type, Bytes(msg->data().begin(), msg->data().end()));
}

Result<bool> PublicKey::verify(BytesView message, BytesView signature) const {
  if (type_ != KeyType::kEd25519) {
    return fail(ErrorKind::kInvalidArgument, "signature check for this key type is not supported");
  }
  if (data_.size() != kEd25519KeySize) {
    return fail(ErrorKind::kInvalidArgument, "Ed25519 public key is not 32 bytes");
  }
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data_.data(), data_.size()));
  if (!pkey) return fail(ErrorKind::kInvalidArgument, "invalid Ed25519 public key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail(cryptoError("starting Ed25519 verification"));
  }
  // 1 is a valid signature; 0 or a negative value (for example an undecodable point
  // in the signature or key) is a signature that does not verify.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<PrivateKey> PrivateKey::generate() {
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return fail(cryptoError("secure random generator"));
  }
  auto key = fromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<PrivateKey> PrivateKey::fromSeed(BytesView seed32) {
  if (seed32.size() != kEd25519KeySize) {
    return fail(ErrorKind::kInvalidArgument, "Ed25519 seed is not 32 bytes");
  }
  auto pub = rawPublicFromSeed(seed32);
  if (!pub) return fail(pub.error());
  std::array<uint8_t, 32> seed{};
  std::memcpy(seed.data(), seed32.data(), seed.size());
  PrivateKey key(seed, PublicKey(KeyType::kEd25519, std::move(*pub)));
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<PrivateKey> PrivateKey::unmarshal(BytesView data) {
  auto msg = parseCanonical<pb::PrivateKey>(data, "private key");
  if (!msg) return fail(msg.error());
  // The parsed message holds the secret; wipe its copy however this function returns.
  struct Wipe {
    std::string* s;
    ~Wipe() { OPENSSL_cleanse(s->data(), s->size()); }
  } wipe{msg->mutable_data()};
  if (!validType(msg->type())) return fail(ErrorKind::kInvalidArgument, "unknown key type");
  if (msg->type() != pb::Ed25519) {
    return fail(ErrorKind::kInvalidArgument, "only Ed25519 private keys are supported");
  }
  const std::string& raw = msg->data();
  if (raw.size() != kPrivateDataSize && raw.size() != kLegacyPrivateDataSize) {
    return fail(ErrorKind::kInvalidArgument, "Ed25519 private key data is not 64 bytes");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  auto key = fromSeed(BytesView(bytes, kEd25519KeySize));
  if (!key) return key;
  // Every stored public copy must be the one the seed derives; a mismatch means the
  // file is damaged or forged, and using either half alone would hide that.
  const Bytes& pub = key->publicKey().data();
  for (size_t off = kEd25519KeySize; off < raw.size(); off += kEd25519KeySize) {
    if (std::memcmp(bytes + off, pub.data(), kEd25519KeySize) != 0) {
      return fail(ErrorKind::kInvalidArgument, "Ed25519 private key does not match its public key");
    }
  }
  return key;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Bytes PrivateKey::marshal() const {
  Bytes data(seed_.begin(), seed_.end());
  data.insert(data.end(), public_.data().begin(), public_.data().end());
  pb::PrivateKey msg;
  msg.set_type(pb::Ed25519);
  msg.set_data(data.data(), data.size());
  OPENSSL_cleanse(data.data(), data.size());
  std::string out = msg.SerializeAsString();
  OPENSSL_cleanse(msg.mutable_data()->data(), msg.data().size());
  Bytes result(out.begin(), out.end());
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

Result<Bytes> PrivateKey::sign(BytesView message) const {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  if (!pkey) return fail(cryptoError("creating Ed25519 key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail(cryptoError("starting Ed25519 signature"));
  }
  Bytes sig(kEd25519SignatureSize);
  size_t size = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, message.data(), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return fail(cryptoError("Ed25519 signature"));
  }
  return sig;
}

}  // namespace p2p
