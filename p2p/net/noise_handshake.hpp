// Noise HandshakeState for the one pattern libp2p uses, XX over 25519_ChaChaPoly_SHA256:
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// A pure state machine: it turns payloads into handshake messages and back and never touches
// I/O. Messages are the bare Noise messages, without the libp2p length prefix.
//
// Not thread-safe; one object per handshake. Any failure aborts the handshake for good: every
// later call returns an error.
#pragma once

#include <optional>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/net/noise_cipher.hpp"

namespace p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { kInitiator, kResponder };

struct HandshakeOptions {
  Bytes prologue{};  // libp2p uses none
  // Our static key; a fresh one is made when absent.
  std::optional<DhKey> staticPrivateKey{};
  // Our ephemeral key. Only known-answer tests set this: a fixed ephemeral key in real use
  // would destroy forward secrecy.
  std::optional<DhKey> ephemeralPrivateKey{};
};

// The two transport CipherStates, already oriented for the local side.
struct TransportCiphers {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  static Result<HandshakeState> create(Role role, const HandshakeOptions& options = {});

  ~HandshakeState();
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  Role role() const { return role_; }
  // True when the next message is ours to write (and the handshake is still running).
  bool isWriteTurn() const;
  bool complete() const { return index_ == kMessageCount; }
  bool failed() const { return failed_; }

  // Builds the next message around `payload`. Fails when it is not our turn or the message
  // would exceed 65535 bytes.
  Result<Bytes> writeMessage(BytesView payload);
  // Consumes the peer's next message and returns its payload. Short, oversized or tampered
  // messages are kProtocol errors.
  Result<Bytes> readMessage(BytesView message);

  // After the last message: the transport ciphers. Allowed once; the handshake's secrets are
  // wiped afterwards.
  Result<TransportCiphers> split();

  const DhKey& localStaticPublicKey() const { return s_.publicKey; }
  // The peer's static key, known once the message carrying it was read.
  const std::optional<DhKey>& remoteStatic() const { return rs_; }
  // The handshake hash h; after completion it identifies the session (channel binding).
  const Hash& handshakeHash() const { return symmetric_.handshakeHash(); }

 private:
  static constexpr int kMessageCount = 3;

  HandshakeState(Role role, SymmetricState symmetric, X25519KeyPair s,
                 std::optional<DhKey> fixedEphemeral);

  Status writeTokens(Bytes& out);
  Status readTokens(BytesView& message);
  Status mixDh(const DhKey& privateKey, const DhKey& publicKey);
  Status ensureEphemeral();
  size_t overhead() const;  // bytes the next message carries besides the payload

  Role role_;
  SymmetricState symmetric_;
  X25519KeyPair s_;
  std::optional<X25519KeyPair> e_;
  std::optional<DhKey> fixedEphemeral_;
  std::optional<DhKey> re_;
  std::optional<DhKey> rs_;
  int index_ = 0;  // messages done so far
  bool failed_ = false;
  bool split_ = false;
};

}  // namespace p2p::noise
