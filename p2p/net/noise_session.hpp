// The libp2p noise handshake (libp2p noise spec) on top of the XX HandshakeState: identity
// keys and signatures in the handshake payloads, peer ID checks, and the stream-muxer lists of
// "inlined muxer negotiation".
//
// Sans-I/O: the object never reads or writes. A driver moves bytes (errors checked at every
// step; any error means: close the connection):
//
//   auto hs = NoiseSecureHandshake::create(Role::kInitiator, identity, expectedPeer,
//                                          {"/yamux/1.0.0"});
//   write(*hs->start());                      // empty for the responder
//   while (!hs->done()) {
//     Bytes msg = readFrame();                // 2-byte big-endian length, then that many bytes
//     auto step = hs->onFrame(msg);           // or hs->onBytes(anyChunk) to let it reassemble
//     if (!step) { close(); return step.error(); }
//     write(step->send);                      // may be empty; already framed
//   }
//   auto secured = hs->takeResult();          // peer, key, muxers, ciphers
//
// The initiator's final onFrame both returns message 3 to send and finishes. A driver using
// onBytes must hand takeLeftover() (transport data that arrived with the last handshake message)
// to its NoiseFrameDecoder.
//
// Not thread-safe; one object per connection attempt. Any error is final.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/noise_handshake.hpp"

namespace p2p::noise {

// The multistream protocol ID of libp2p noise.
inline constexpr std::string_view kNoiseProtocolId = "/noise";

// What a finished handshake established.
struct SecuredSession {
  PeerId remotePeer;
  PublicKey remoteKey;
  std::vector<std::string> remoteMuxers;  // as the remote sent them, possibly empty
  // The muxer agreed inside the handshake; empty when either side sent no list, in which case
  // the muxer is negotiated with multistream-select after the handshake.
  std::optional<std::string> earlyMuxer;
  CipherState send;
  CipherState recv;
  Hash handshakeHash;
};

// Inlined muxer negotiation (libp2p connections spec): the muxer is the first entry of the
// initiator's list that the responder also lists. No early choice (nullopt) when either list is
// empty; a kProtocol error when both are non-empty and share nothing, which must fail the
// handshake.
Result<std::optional<std::string>> selectEarlyMuxer(std::span<const std::string> ours,
                                                    std::span<const std::string> theirs,
                                                    bool weAreInitiator);

class NoiseSecureHandshake {
 public:
  struct Step {
    Bytes send;         // framed bytes to write now; may be empty
    bool done = false;  // the handshake finished successfully; call takeResult()
  };

  // `expectedPeer` is the peer the dialer means to reach; a different remote identity is a
  // kPermissionDenied error. `muxers` is our stream-muxer list in order of preference (may be
  // empty). `noiseOptions` must keep the prologue empty for libp2p; tests use it to fix keys.
  static Result<NoiseSecureHandshake> create(Role role, const PrivateKey& identity,
                                             std::optional<PeerId> expectedPeer,
                                             std::vector<std::string> muxers,
                                             HandshakeOptions noiseOptions = {});

  Role role() const { return noise_.role(); }

  // Starts the handshake: the initiator's framed first message, nothing for the responder.
  // Call exactly once, before any input.
  Result<Bytes> start();

  // Consumes one handshake message: the bytes after its length prefix.
  Result<Step> onFrame(BytesView noiseMessage);

  // Consumes any chunk of wire bytes, reassembling frames. Bytes past the final handshake
  // message are kept for takeLeftover().
  Result<Step> onBytes(BytesView chunk);

  bool done() const { return done_; }
  bool failed() const { return failed_; }

  // Transport bytes that arrived in the same chunk as the last handshake message.
  Bytes takeLeftover() { return std::move(buffer_); }

  // The outcome, once done(). Moves the ciphers out, so it succeeds only once.
  Result<SecuredSession> takeResult();

 private:
  NoiseSecureHandshake(std::optional<PeerId> expectedPeer, std::vector<std::string> muxers,
                       HandshakeState noise, Bytes payload);

  Result<Step> handle(BytesView noiseMessage);
  Status acceptRemotePayload(BytesView payload);
  Result<Bytes> writeFramed(BytesView payload);
  Error abort(Error error);

  std::optional<PeerId> expectedPeer_;
  std::vector<std::string> muxers_;
  HandshakeState noise_;
  Bytes payload_;  // our encoded handshake payload, signed once up front

  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool resultTaken_ = false;
  // onBytes: at most one partial frame (header plus up to 65535 bytes) while running; the
  // transport bytes that followed the last message once done.
  Bytes buffer_;

  std::optional<PeerId> remotePeer_;
  std::optional<PublicKey> remoteKey_;
  std::vector<std::string> remoteMuxers_;
  std::optional<std::string> earlyMuxer_;
};

}  // namespace p2p::noise
