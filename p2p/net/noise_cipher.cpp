/*
 * Implements the Noise primitives over OpenSSL in layers. ChaChaPoly seals and opens single
 * messages under a nonce the caller gives; CipherState supplies that nonce from its counter, or
 * copies bytes while it has no key. SymmetricState runs key material through hkdf2 to replace the
 * chaining key and the cipher key, and uses its running hash as associated data, so both sides
 * must process the same bytes in the same order. Calling split then yields one cipher per
 * direction. Cipher and key failures come back as Status or Result, while hashing failures throw
 * std::bad_alloc.
 */
#include "p2p/net/noise_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace p2p::noise {
namespace {

// OpenSSL takes lengths as int; no Noise message comes near this, but the AEAD is public API.
constexpr size_t kMaxAeadInput = static_cast<size_t>(INT_MAX) - kTagSize;

// The nonce value 2^64-1 is reserved by Noise and never used for a message.
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// SHA-256 of a || b. OpenSSL fails here only when it cannot allocate, which the rest of the
// program treats as fatal too.
Hash sha256Pair(BytesView a, BytesView b) {
  // Feeding the views one after the other avoids a joined buffer; an empty view adds nothing,
  // which lets sha256 reuse this.
  Hash out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// --- ChaChaPoly ---------------------------------------------------------------

void ChaChaPoly::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaChaPoly::ChaChaPoly() = default;

ChaChaPoly::~ChaChaPoly() { wipe(key_); }

// The OpenSSL context may already hold the key, so it moves together with keyLoaded_. The source
// loses its key and both flags; using it then fails in prepare until setKey is called, instead of
// sealing under a zeroed key.
ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      key_(other.key_),
      hasKey_(other.hasKey_),
      keyLoaded_(other.keyLoaded_) {
  wipe(other.key_);
  other.hasKey_ = false;
  other.keyLoaded_ = false;
}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  // Without this test a self-move would wipe the object's own key.
  if (this != &other) {
    ctx_ = std::move(other.ctx_);
    key_ = other.key_;
    hasKey_ = other.hasKey_;
    keyLoaded_ = other.keyLoaded_;
    wipe(other.key_);
    other.hasKey_ = false;
    other.keyLoaded_ = false;
  }
  return *this;
}

// Only records the key. Clearing keyLoaded_ makes the next prepare load it into the context,
// replacing one loaded before.
void ChaChaPoly::setKey(const Key& key) {
  key_ = key;
  hasKey_ = true;
  keyLoaded_ = false;
}

Status ChaChaPoly::prepare(std::span<const uint8_t, kNonceSize> nonce, bool encrypt) {
  if (!hasKey_) return fail(ErrorKind::kInternal, "noise: cipher used without a key");
  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return fail(ErrorKind::kInternal, "noise: cannot allocate a cipher context");
  }
  const int enc = encrypt ? 1 : 0;
  if (!keyLoaded_) {
    // The key goes in once; each message afterwards only supplies its nonce, which also resets
    // the Poly1305 state inside OpenSSL.
    if (EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data(),
                          enc) != 1) {
      return fail(ErrorKind::kInternal, "noise: cannot initialise ChaCha20-Poly1305");
    }
    // Set only after success, so a failed initialisation is tried again in full by the next call.
    keyLoaded_ = true;
    return {};
  }
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), enc) != 1) {
    return fail(ErrorKind::kInternal, "noise: cannot set the ChaCha20-Poly1305 nonce");
  }
  return {};
}

Result<size_t> ChaChaPoly::seal(std::span<const uint8_t, kNonceSize> nonce, BytesView ad,
                                BytesView plaintext, std::span<uint8_t> out) {
  return sealGather(nonce, ad, std::span<const BytesView>(&plaintext, 1), out);
}

// Checks all lengths before touching the cipher, then follows the AEAD order: nonce, associated
// data, plaintext parts, final, tag. For parts of 10 and 20 bytes it writes 30 bytes of
// ciphertext, puts the tag at offset 30 and returns 46.
Result<size_t> ChaChaPoly::sealGather(std::span<const uint8_t, kNonceSize> nonce, BytesView ad,
                                      std::span<const BytesView> parts, std::span<uint8_t> out) {
  size_t size = 0;
  for (const BytesView& p : parts) {
    // size never exceeds kMaxAeadInput here, so the subtraction cannot wrap, whereas adding
    // p.size() first could overflow. The limit also keeps the int casts below in range.
    if (p.size() > kMaxAeadInput - size) {
      return fail(ErrorKind::kInvalidArgument, "noise: message too long to encrypt");
    }
    size += p.size();
  }
  if (ad.size() > kMaxAeadInput) {
    return fail(ErrorKind::kInvalidArgument, "noise: message too long to encrypt");
  }
  if (out.size() < size + kTagSize) {
    return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
  }
  if (auto st = prepare(nonce, true); !st) return fail(st.error());
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
  // not encrypted. They have to come before any plaintext.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return fail(ErrorKind::kInternal, "noise: encryption failed");
  }
  // The cipher keeps its keystream and MAC position from one update to the next, so the
  // pieces of a message may have any lengths.
  size_t written = 0;
  for (const BytesView& p : parts) {
    if (p.empty()) continue;
    int n = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + written, &n, p.data(), static_cast<int>(p.size())) !=
        1) {
      return fail(ErrorKind::kInternal, "noise: encryption failed");
    }
    written += static_cast<size_t>(n);
  }
  int tail = 0;
  // ChaCha20 is a stream cipher, so the final call has no held-back bytes to add. The tag can be
  // read only after it.
  if (EVP_EncryptFinal_ex(ctx, out.data() + written, &tail) != 1 ||
      written + static_cast<size_t>(tail) != size ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + size) != 1) {
    return fail(ErrorKind::kInternal, "noise: encryption failed");
  }
  return size + kTagSize;
}

// Splits the input into body and trailing tag. Exactly 16 bytes is accepted as an empty body plus
// its tag; anything shorter is a protocol error.
Result<size_t> ChaChaPoly::open(std::span<const uint8_t, kNonceSize> nonce, BytesView ad,
                                BytesView ciphertext, std::span<uint8_t> out) {
  if (ciphertext.size() < kTagSize) {
    return fail(ErrorKind::kProtocol, "noise: ciphertext shorter than its tag");
  }
  if (ciphertext.size() > kMaxAeadInput + kTagSize || ad.size() > kMaxAeadInput) {
    return fail(ErrorKind::kInvalidArgument, "noise: message too long to decrypt");
  }
  const size_t bodySize = ciphertext.size() - kTagSize;
  if (out.size() < bodySize) {
    return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
  }
  // Copy the tag first: with in-place decryption the output overwrites the ciphertext, though
  // never the tag itself, but keeping it separate makes that obviously safe.
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + bodySize, kTagSize);
  if (auto st = prepare(nonce, false); !st) return fail(st.error());
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // OpenSSL compares against this tag in EVP_DecryptFinal_ex, so it must be set before that call.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(ErrorKind::kInternal, "noise: decryption failed");
  }
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return fail(ErrorKind::kInternal, "noise: decryption failed");
  }
  int written = 0;
  if (bodySize > 0 && EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext.data(),
                                        static_cast<int>(bodySize)) != 1) {
    return fail(ErrorKind::kInternal, "noise: decryption failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + written, &tail) != 1 ||
      static_cast<size_t>(written + tail) != bodySize) {
    // Never let unauthenticated plaintext reach the caller.
    wipe(out.first(bodySize));
    return fail(ErrorKind::kProtocol, "noise: message authentication failed");
  }
  return bodySize;
}

// --- CipherState --------------------------------------------------------------

void CipherState::initializeKey(const Key& key) {
  aead_.setKey(key);
  hasKey_ = true;
  // A fresh key starts its own nonce sequence. Loading the same key again would repeat nonces,
  // which breaks ChaCha20-Poly1305.
  n_ = 0;
}

Status CipherState::checkNonce() const {
  // The last usable counter is 2^64-2. Its success moves n_ to the reserved value, and keyed calls
  // then stop here until a new key or nonce is set, rather than wrapping to 0 and repeating
  // nonces.
  if (n_ == kMaxNonce) {
    return fail(ErrorKind::kResourceLimit, "noise: nonce space exhausted; the session must end");
  }
  return {};
}

std::array<uint8_t, kNonceSize> CipherState::nonceBytes() const {
  std::array<uint8_t, kNonceSize> nonce{};
  // Bytes 0 to 3 stay zero and the counter follows, lowest byte first: for n_ = 258 (0x0102), byte
  // 4 is 2, byte 5 is 1 and the rest are zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  return nonce;
}

Result<size_t> CipherState::encryptWithAd(BytesView ad, BytesView plaintext,
                                          std::span<uint8_t> out) {
  return encryptGatherWithAd(ad, std::span<const BytesView>(&plaintext, 1), out);
}

Result<size_t> CipherState::encryptGatherWithAd(BytesView ad, std::span<const BytesView> parts,
                                                std::span<uint8_t> out) {
  // Without a key nothing is authenticated: ad is ignored, no tag is added and the counter stays
  // put.
  if (!hasKey_) {
    size_t written = 0;
    for (const BytesView& p : parts) {
      if (out.size() - written < p.size()) {
        return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
      }
      // memmove: a single part may be `out` itself (encryptWithAd in place).
      if (!p.empty()) std::memmove(out.data() + written, p.data(), p.size());
      written += p.size();
    }
    return written;
  }
  if (auto st = checkNonce(); !st) return fail(st.error());
  const auto nonce = nonceBytes();
  auto n = aead_.sealGather(nonce, ad, parts, out);
  if (n) ++n_;
  return n;
}

Result<size_t> CipherState::decryptWithAd(BytesView ad, BytesView ciphertext,
                                          std::span<uint8_t> out) {
  if (!hasKey_) {
    if (out.size() < ciphertext.size()) {
      return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
    }
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (auto st = checkNonce(); !st) return fail(st.error());
  const auto nonce = nonceBytes();
  auto n = aead_.open(nonce, ad, ciphertext, out);
  if (n) ++n_;
  return n;
}

// Grows out by the exact result size, so a 32-byte plaintext adds 48 bytes with a key and 32
// without, and restores the old length on failure. plaintext and ad must not point into out,
// because resize may move its storage.
Status CipherState::encryptAppend(BytesView ad, BytesView plaintext, Bytes& out) {
  const size_t start = out.size();
  out.resize(start + plaintext.size() + (hasKey_ ? kTagSize : 0));
  auto n = encryptWithAd(ad, plaintext, std::span<uint8_t>(out).subspan(start));
  if (!n) {
    out.resize(start);
    return fail(n.error());
  }
  return {};
}

Status CipherState::decryptAppend(BytesView ad, BytesView ciphertext, Bytes& out) {
  const size_t start = out.size();
  // Room for the whole ciphertext is more than a keyed decrypt needs; the second resize drops the
  // 16 spare bytes, or everything appended on failure.
  out.resize(start + ciphertext.size());
  auto n = decryptWithAd(ad, ciphertext, std::span<uint8_t>(out).subspan(start));
  out.resize(n ? start + *n : start);
  if (!n) return fail(n.error());
  return {};
}

// --- Hashing ------------------------------------------------------------------

Hash sha256(BytesView data) { return sha256Pair(data, {}); }

Hash hmacSha256(BytesView key, BytesView data) {
  Hash out{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* keyPtr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr ||
      len != kHashSize) {
    throw std::bad_alloc();
  }
  return out;
}

// Extracts into temp, then expands twice. The second expansion hashes 33 bytes: the 32 bytes of
// out1 followed by 0x02. temp and second hold secrets, so both are wiped here; wiping the returned
// pair is left to the caller.
std::pair<Hash, Hash> hkdf2(BytesView chainingKey, BytesView inputKeyMaterial) {
  Hash temp = hmacSha256(chainingKey, inputKeyMaterial);
  const uint8_t one = 0x01;
  Hash out1 = hmacSha256(temp, BytesView(&one, 1));
  std::array<uint8_t, kHashSize + 1> second{};
  std::memcpy(second.data(), out1.data(), kHashSize);
  second[kHashSize] = 0x02;
  Hash out2 = hmacSha256(temp, second);
  wipe(temp);
  wipe(second);
  return {out1, out2};
}

// --- SymmetricState -----------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocolName) {
  if (protocolName.size() <= kHashSize) {
    // h_ is zeroed by its member initialiser, so a short name leaves the tail as zero padding; a
    // 32-byte name fills it exactly.
    std::memcpy(h_.data(), protocolName.data(), protocolName.size());
  } else {
    h_ = sha256(asBytes(protocolName));
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { wipe(ck_); }

// Replaces both the chaining key and the cipher key, so later keys depend on each input mixed in
// so far, in order. The cipher's counter restarts at 0.
void SymmetricState::mixKey(BytesView inputKeyMaterial) {
  auto [ck, tempKey] = hkdf2(ck_, inputKeyMaterial);
  ck_ = ck;
  // HASHLEN is 32 for SHA-256, so the second output is the key as it stands.
  cipher_.initializeKey(tempKey);
  wipe(ck);
  wipe(tempKey);
}

void SymmetricState::mixHash(BytesView data) { h_ = sha256Pair(h_, data); }

// h_ as it stood before this call is the associated data; only afterwards does the ciphertext
// enter the hash. decryptAndHash keeps the same order, without which the tags would not match.
Status SymmetricState::encryptAndHash(BytesView plaintext, Bytes& out) {
  const size_t start = out.size();
  if (auto st = cipher_.encryptAppend(h_, plaintext, out); !st) return st;
  mixHash(BytesView(out).subspan(start));
  return {};
}

Status SymmetricState::decryptAndHash(BytesView ciphertext, Bytes& out) {
  if (auto st = cipher_.decryptAppend(h_, ciphertext, out); !st) return st;
  // Hashes the received ciphertext, not the plaintext, to match what the sender hashed. A failed
  // decryption returns before this and leaves h_ unchanged.
  mixHash(ciphertext);
  return {};
}

// Derives both keys from the chaining key with empty input. The state does not change, so a second
// call yields the same keys with counters back at 0; the caller must use only one result.
std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  wipe(k1);
  wipe(k2);
  return out;
}

// --- X25519 -------------------------------------------------------------------

Result<X25519KeyPair> X25519KeyPair::generate() {
  DhKey priv{};
  if (RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return fail(ErrorKind::kInternal, "noise: no randomness for an X25519 key");
  }
  auto pair = fromPrivateKey(priv);
  wipe(priv);
  return pair;
}

Result<X25519KeyPair> X25519KeyPair::fromPrivateKey(const DhKey& privateKey) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!pkey) return fail(ErrorKind::kInternal, "noise: cannot load an X25519 private key");
  X25519KeyPair pair;
  pair.privateKey = privateKey;
  size_t len = pair.publicKey.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.publicKey.data(), &len) != 1 || len != kDhSize) {
    return fail(ErrorKind::kInternal, "noise: cannot derive an X25519 public key");
  }
  return pair;
}

// Both ends reach the same secret by pairing their own private key with the other's public key, so
// the argument order matters.
Result<DhKey> x25519(const DhKey& privateKey, const DhKey& peerPublicKey) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!priv || !peer) return fail(ErrorKind::kInternal, "noise: cannot load X25519 keys");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return fail(ErrorKind::kInternal, "noise: cannot set up X25519");
  }
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(ErrorKind::kProtocol, "noise: unusable remote X25519 key");
  }
  DhKey shared{};
  size_t len = shared.size();
  // OpenSSL refuses to return the all-zero secret that a small-order peer key produces; such a
  // key contributes nothing to the session and only a misbehaving peer sends one.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kDhSize) {
    return fail(ErrorKind::kProtocol, "noise: remote X25519 key is of small order");
  }
  return shared;
}

}  // namespace p2p::noise
