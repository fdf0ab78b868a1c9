// The cryptographic building blocks of the Noise Protocol Framework for the one suite libp2p
// uses, 25519_ChaChaPoly_SHA256: the ChaCha20-Poly1305 AEAD, Noise's CipherState and
// SymmetricState objects, its HMAC-SHA256 based HKDF, and X25519. All of it runs on OpenSSL 3.
//
// None of these types is thread-safe: each object belongs to one connection and is used by one
// thread at a time. Distinct objects may be used concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

struct evp_cipher_ctx_st;

namespace p2p::noise {

constexpr size_t kKeySize = 32;        // ChaChaPoly key
constexpr size_t kTagSize = 16;        // Poly1305 tag appended to every ciphertext
constexpr size_t kHashSize = 32;       // SHA-256
constexpr size_t kDhSize = 32;         // X25519 public key and shared secret
constexpr size_t kNonceSize = 12;      // IETF ChaCha20-Poly1305 nonce
constexpr size_t kMaxMessageSize = 65535;  // Noise: no message is longer than this

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using DhKey = std::array<uint8_t, kDhSize>;

// ChaCha20-Poly1305 (RFC 8439) with one OpenSSL cipher context that is kept for the life of
// the object, so sealing a message costs no allocation and no key setup.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  void setKey(const Key& key);

  // Writes the ciphertext followed by the 16-byte tag to `out`, which needs room for
  // plaintext.size() + kTagSize bytes and may start at plaintext.data() (in-place), but must
  // not overlap it otherwise. Returns the number of bytes written.
  Result<size_t> seal(std::span<const uint8_t, kNonceSize> nonce, BytesView ad, BytesView plaintext,
                      std::span<uint8_t> out);
  // As seal, with the plaintext gathered from `parts` (their concatenation); `out` must not
  // overlap any of them.
  Result<size_t> sealGather(std::span<const uint8_t, kNonceSize> nonce, BytesView ad,
                            std::span<const BytesView> parts, std::span<uint8_t> out);
  // Checks the tag and writes the plaintext (ciphertext.size() - kTagSize bytes) to `out`, with
  // the same aliasing rule. On a bad tag `out` is wiped and a kProtocol error returned.
  Result<size_t> open(std::span<const uint8_t, kNonceSize> nonce, BytesView ad,
                      BytesView ciphertext, std::span<uint8_t> out);

 private:
  Status prepare(std::span<const uint8_t, kNonceSize> nonce, bool encrypt);

  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  Key key_{};
  bool hasKey_ = false;
  bool keyLoaded_ = false;  // key_ has been handed to ctx_
};

// Noise CipherState: a key (possibly empty) and a 64-bit message counter used as the nonce
// (four zero bytes, then the counter little-endian). Without a key, "encryption" copies the
// plaintext, as during the first handshake message. The counter value 2^64-1 is reserved, so a
// state refuses to work once it would be reached; a failed decryption leaves the counter as it was.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) { initializeKey(key); }

  void initializeKey(const Key& key);
  bool hasKey() const { return hasKey_; }
  uint64_t nonce() const { return n_; }
  void setNonce(uint64_t n) { n_ = n; }

  // As ChaChaPoly::seal/open with this state's key and nonce; the nonce advances on success.
  Result<size_t> encryptWithAd(BytesView ad, BytesView plaintext, std::span<uint8_t> out);
  // As encryptWithAd, with the plaintext gathered from `parts`, which `out` must not overlap.
  Result<size_t> encryptGatherWithAd(BytesView ad, std::span<const BytesView> parts,
                                     std::span<uint8_t> out);
  Result<size_t> decryptWithAd(BytesView ad, BytesView ciphertext, std::span<uint8_t> out);

  // The same, appending the result to `out`.
  Status encryptAppend(BytesView ad, BytesView plaintext, Bytes& out);
  Status decryptAppend(BytesView ad, BytesView ciphertext, Bytes& out);

 private:
  Status checkNonce() const;
  std::array<uint8_t, kNonceSize> nonceBytes() const;

  ChaChaPoly aead_;
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

Hash sha256(BytesView data);
Hash hmacSha256(BytesView key, BytesView data);

// Noise's HKDF with two outputs: temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02). (This equals RFC 5869 HKDF with salt = ck and empty info.)
std::pair<Hash, Hash> hkdf2(BytesView chainingKey, BytesView inputKeyMaterial);

// Noise SymmetricState: the chaining key, the handshake hash and the handshake CipherState.
class SymmetricState {
 public:
  // InitializeSymmetric: names of up to 32 bytes are used zero-padded, longer ones hashed.
  explicit SymmetricState(std::string_view protocolName);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;

  void mixKey(BytesView inputKeyMaterial);
  void mixHash(BytesView data);
  // Appends the ciphertext (or the plaintext before any key is mixed in) to `out`.
  Status encryptAndHash(BytesView plaintext, Bytes& out);
  // Appends the plaintext to `out`; a bad tag is a kProtocol error and leaves the state unusable
  // for the handshake (the caller aborts it).
  Status decryptAndHash(BytesView ciphertext, Bytes& out);
  // The two transport CipherStates: first for initiator-to-responder, second for the reverse.
  std::pair<CipherState, CipherState> split() const;

  bool hasKey() const { return cipher_.hasKey(); }
  const Hash& handshakeHash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

// An X25519 key pair in raw RFC 7748 form.
struct X25519KeyPair {
  DhKey privateKey{};
  DhKey publicKey{};

  static Result<X25519KeyPair> generate();
  static Result<X25519KeyPair> fromPrivateKey(const DhKey& privateKey);
};

// X25519(privateKey, peerPublicKey). A peer key of small order (an all-zero shared secret) is a
// kProtocol error.
Result<DhKey> x25519(const DhKey& privateKey, const DhKey& peerPublicKey);

// Overwrites secret material in a way the compiler may not drop.
void wipe(std::span<uint8_t> secret);

}  // namespace p2p::noise
