/*
 * Runs the three messages of a Noise XX handshake for either role. index_ selects the message and,
 * with role_, decides whose turn it is. writeTokens and readTokens mirror each other, mixing keys
 * and Diffie-Hellman results in the same order so that both symmetric states stay equal.
 * writeMessage and readMessage add the payload, advance index_ on success and set failed_ for good
 * when processing goes wrong. Afterwards split hands out the transport ciphers once.
 */
#include "p2p/net/noise_handshake.hpp"

#include <algorithm>

namespace p2p::noise {
namespace {

constexpr size_t kEncryptedKeySize = kDhSize + kTagSize;

// Takes the first 32 bytes off the caller's view. It does no length check; readMessage compares
// the message with overhead() before the tokens are read.
DhKey takeKey(BytesView& message) {
  DhKey key{};
  std::copy_n(message.begin(), kDhSize, key.begin());
  message = message.subspan(kDhSize);
  return key;
}

}  // namespace

Result<HandshakeState> HandshakeState::create(Role role, const HandshakeOptions& options) {
  auto s = options.staticPrivateKey ? X25519KeyPair::fromPrivateKey(*options.staticPrivateKey)
                                    : X25519KeyPair::generate();
  if (!s) return fail(s.error());
  SymmetricState symmetric(kProtocolName);
  // Both sides must mix the same prologue, or their hashes differ and the first authenticated
  // field fails to decrypt.
  symmetric.mixHash(options.prologue);
  return HandshakeState(role, std::move(symmetric), *s, options.ephemeralPrivateKey);
}

HandshakeState::HandshakeState(Role role, SymmetricState symmetric, X25519KeyPair s,
                               std::optional<DhKey> fixedEphemeral)
    : role_(role),
      symmetric_(std::move(symmetric)),
      s_(s),
      fixedEphemeral_(fixedEphemeral) {
  wipe(s.privateKey);
}

HandshakeState::~HandshakeState() {
  wipe(s_.privateKey);
  if (e_) wipe(e_->privateKey);
  if (fixedEphemeral_) wipe(*fixedEphemeral_);
}

bool HandshakeState::isWriteTurn() const {
  if (failed_ || complete()) return false;
  // Messages 0 and 2 belong to the initiator and 1 to the responder. At index_ 1 the responder
  // compares false with false and gets true.
  const bool evenMessage = index_ % 2 == 0;
  return evenMessage == (role_ == Role::kInitiator);
}

// Bytes a message needs besides its payload: 32, then 32 + 48 + 16 = 96, then 48 + 16 = 64.
// readMessage uses it as the minimum length, which keeps the slicing in readTokens within bounds.
size_t HandshakeState::overhead() const {
  switch (index_) {
    case 0: return kDhSize;                                  // e; no key yet, so no tag
    case 1: return kDhSize + kEncryptedKeySize + kTagSize;   // e, s, payload tag
    case 2: return kEncryptedKeySize + kTagSize;             // s, payload tag
    default: return 0;
  }
}

Status HandshakeState::ensureEphemeral() {
  auto e = fixedEphemeral_ ? X25519KeyPair::fromPrivateKey(*fixedEphemeral_)
                           : X25519KeyPair::generate();
  if (!e) return fail(e.error());
  e_ = *e;
  wipe(e->privateKey);
  return {};
}

Status HandshakeState::mixDh(const DhKey& privateKey, const DhKey& publicKey) {
  auto shared = x25519(privateKey, publicKey);
  if (!shared) return fail(shared.error());
  symmetric_.mixKey(*shared);
  wipe(*shared);
  return {};
}

Status HandshakeState::writeTokens(Bytes& out) {
  switch (index_) {
    case 0: {  // -> e
      if (auto st = ensureEphemeral(); !st) return st;
      out.insert(out.end(), e_->publicKey.begin(), e_->publicKey.end());
      symmetric_.mixHash(e_->publicKey);
      return {};
    }
    case 1: {  // <- e, ee, s, es
      if (auto st = ensureEphemeral(); !st) return st;
      out.insert(out.end(), e_->publicKey.begin(), e_->publicKey.end());
      symmetric_.mixHash(e_->publicKey);
      // re_ is set by now, since index_ reaches 1 on this side only after message 0 was read. This
      // first key encrypts the static key that follows.
      if (auto st = mixDh(e_->privateKey, *re_); !st) return st;
      if (auto st = symmetric_.encryptAndHash(s_.publicKey, out); !st) return st;
      // Mixed after the static key and before the payload, so the payload's key also depends on
      // this side's static key.
      return mixDh(s_.privateKey, *re_);
    }
    case 2: {  // -> s, se
      if (auto st = symmetric_.encryptAndHash(s_.publicKey, out); !st) return st;
      return mixDh(s_.privateKey, *re_);
    }
    default:
      return fail(ErrorKind::kInternal, "noise: no message left to write");
  }
}

Status HandshakeState::readTokens(BytesView& message) {
  switch (index_) {
    case 0: {  // -> e
      re_ = takeKey(message);
      symmetric_.mixHash(*re_);
      return {};
    }
    case 1: {  // <- e, ee, s, es
      re_ = takeKey(message);
      symmetric_.mixHash(*re_);
      if (auto st = mixDh(e_->privateKey, *re_); !st) return st;
      Bytes rs;
      if (auto st = symmetric_.decryptAndHash(message.first(kEncryptedKeySize), rs); !st) return st;
      message = message.subspan(kEncryptedKeySize);
      // The 48 bytes held a 16-byte tag, so a successful decryption leaves exactly the 32 bytes
      // copied here.
      rs_.emplace();
      std::copy_n(rs.begin(), kDhSize, rs_->begin());
      return mixDh(e_->privateKey, *rs_);
    }
    case 2: {  // -> s, se
      Bytes rs;
      if (auto st = symmetric_.decryptAndHash(message.first(kEncryptedKeySize), rs); !st) return st;
      message = message.subspan(kEncryptedKeySize);
      rs_.emplace();
      std::copy_n(rs.begin(), kDhSize, rs_->begin());
      return mixDh(e_->privateKey, *rs_);
    }
    default:
      return fail(ErrorKind::kInternal, "noise: no message left to read");
  }
}

Result<Bytes> HandshakeState::writeMessage(BytesView payload) {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: handshake already failed");
  if (!isWriteTurn()) return fail(ErrorKind::kInvalidArgument, "noise: not our turn to write");
  // Checked before any token is written, so an oversized payload leaves the handshake usable. At
  // index_ 1 the largest payload is 65535 - 96 = 65439 bytes.
  const size_t size = overhead() + payload.size();
  if (size > kMaxMessageSize) {
    return fail(ErrorKind::kInvalidArgument, "noise: handshake payload too large");
  }
  Bytes out;
  out.reserve(size);
  Status st = writeTokens(out);
  if (st) st = symmetric_.encryptAndHash(payload, out);
  if (!st) {
    failed_ = true;
    return fail(st.error());
  }
  ++index_;
  return out;
}

Result<Bytes> HandshakeState::readMessage(BytesView message) {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: handshake already failed");
  if (complete() || isWriteTurn()) {
    return fail(ErrorKind::kInvalidArgument, "noise: not expecting a handshake message");
  }
  // A bad message ends the handshake: the peer's state and ours can no longer agree.
  failed_ = true;
  if (message.size() > kMaxMessageSize) {
    return fail(ErrorKind::kProtocol, "noise: handshake message too long");
  }
  if (message.size() < overhead()) {
    return fail(ErrorKind::kProtocol, "noise: handshake message too short");
  }
  if (auto st = readTokens(message); !st) return fail(st.error());
  Bytes payload;
  if (auto st = symmetric_.decryptAndHash(message, payload); !st) return fail(st.error());
  failed_ = false;
  ++index_;
  return payload;
}

Result<TransportCiphers> HandshakeState::split() {
  if (!complete()) return fail(ErrorKind::kInvalidArgument, "noise: handshake not complete");
  if (split_) return fail(ErrorKind::kInvalidArgument, "noise: handshake already split");
  auto [initiatorToResponder, responderToInitiator] = symmetric_.split();
  // A second split would return the same keys with counters at 0 and so repeat nonces.
  split_ = true;
  wipe(s_.privateKey);
  if (e_) wipe(e_->privateKey);
  // Each side gets the cipher for its own sending direction first, so the responder's pair is
  // swapped.
  if (role_ == Role::kInitiator) {
    return TransportCiphers{std::move(initiatorToResponder), std::move(responderToInitiator)};
  }
  return TransportCiphers{std::move(responderToInitiator), std::move(initiatorToResponder)};
}

}  // namespace p2p::noise
