/*
 * Runs one side of the libp2p noise handshake and ends with a verified peer identity, an optional
 * muxer choice and two transport ciphers. create() signs the local static key and encodes the
 * payload once. After start(), input from onFrame() or onBytes() goes through handle(), which
 * leaves the cryptography to HandshakeState and the identity checks to acceptRemotePayload().
 * Shared flags enforce the order: start, input, done, takeResult(). A failure while a message is
 * processed goes through abort(), after which start() and further input are refused.
 */
#include "p2p/net/noise_session.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/net/noise_transport.hpp"
#include "p2p/pb/noise.pb.h"

namespace p2p::noise {
namespace {

// libp2p noise: the identity key signs this prefix followed by the static X25519 public key.
constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// Limits on the remote's muxer list. Real lists hold a few short protocol IDs; these only keep
// a hostile payload from costing more than it must.
constexpr int kMaxRemoteMuxers = 64;
// Both limits are inclusive: 64 entries of 1024 bytes pass, while a 65th entry or a 1025-byte ID
// fails the handshake.
constexpr size_t kMaxProtocolIdSize = 1024;

// Signing in create() and checking in acceptRemotePayload() both get their bytes here, so the
// layout cannot differ between them. There is no separator or terminator: 24 prefix bytes and a
// 32-byte key give 56 bytes.
Bytes staticKeySignedData(const DhKey& staticKey) {
  Bytes data(kStaticKeySignaturePrefix.size() + staticKey.size());
  std::memcpy(data.data(), kStaticKeySignaturePrefix.data(), kStaticKeySignaturePrefix.size());
  std::memcpy(data.data() + kStaticKeySignaturePrefix.size(), staticKey.data(), staticKey.size());
  return data;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<std::optional<std::string>> selectEarlyMuxer(std::span<const std::string> ours,
                                                    std::span<const std::string> theirs,
                                                    bool weAreInitiator) {
  if (ours.empty() || theirs.empty()) return std::optional<std::string>();
  // Both ends must reach the same answer without another message, so the lists are sorted by role,
  // not by side. An initiator list of A, B against a responder list of B, A gives A on either end.
  const auto initiatorList = weAreInitiator ? ours : theirs;
  const auto responderList = weAreInitiator ? theirs : ours;
  for (const std::string& muxer : initiatorList) {
    if (std::find(responderList.begin(), responderList.end(), muxer) != responderList.end()) {
      return std::optional<std::string>(muxer);
    }
  }
  return fail(ErrorKind::kProtocol, "noise: no stream muxer in common with the remote peer");
}

Result<NoiseSecureHandshake> NoiseSecureHandshake::create(Role role, const PrivateKey& identity,
                                                          std::optional<PeerId> expectedPeer,
                                                          std::vector<std::string> muxers,
                                                          HandshakeOptions noiseOptions) {
  auto noise = HandshakeState::create(role, noiseOptions);
  if (!noise) return fail(noise.error());

  // The static key may have been generated just now by HandshakeState::create, so signing has to
  // come after it.
  auto signature = identity.sign(staticKeySignedData(noise->localStaticPublicKey()));
  if (!signature) return fail(signature.error().withContext("noise: signing the static key"));

  pb::NoiseHandshakePayload msg;
  msg.set_identity_key(asString(identity.publicKey().marshal()));
  msg.set_identity_sig(asString(*signature));
  // With no muxers the extensions stay unset. A remote running acceptRemotePayload() then sees an
  // empty list and makes no early choice.
  if (!muxers.empty()) {
    auto* extensions = msg.mutable_extensions();
    for (const std::string& muxer : muxers) extensions->add_stream_muxers(muxer);
  }
  std::string encoded;
  if (!msg.SerializeToString(&encoded)) {
    return fail(ErrorKind::kInternal, "noise: cannot encode the handshake payload");
  }
  return NoiseSecureHandshake(std::move(expectedPeer), std::move(muxers), std::move(*noise),
                              toBytes(encoded));
}

NoiseSecureHandshake::NoiseSecureHandshake(std::optional<PeerId> expectedPeer,
                                           std::vector<std::string> muxers, HandshakeState noise,
                                           Bytes payload)
    : expectedPeer_(std::move(expectedPeer)),
      muxers_(std::move(muxers)),
      noise_(std::move(noise)),
      payload_(std::move(payload)) {}

// Hands the error back so that callers can write fail(abort(...)). The message being handled may
// be a view into buffer_, so it must not be used after this call.
Error NoiseSecureHandshake::abort(Error error) {
  failed_ = true;
  buffer_.clear();
  // Whatever the remote claimed is worthless once the handshake failed.
  remotePeer_.reset();
  remoteKey_.reset();
  remoteMuxers_.clear();
  earlyMuxer_.reset();
  return error;
}

Result<Bytes> NoiseSecureHandshake::writeFramed(BytesView payload) {
  auto message = noise_.writeMessage(payload);
  if (!message) return fail(message.error());
  Bytes framed;
  framed.reserve(kFrameHeaderSize + message->size());
  if (auto st = appendFrame(*message, framed); !st) return fail(st.error());
  return framed;
}

// For a responder this only sets started_. A repeated call is refused without setting failed_, so
// it does not end a handshake under way.
Result<Bytes> NoiseSecureHandshake::start() {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: handshake already failed");
  if (started_) return fail(ErrorKind::kInvalidArgument, "noise: handshake already started");
  started_ = true;
  if (role() == Role::kResponder) return Bytes{};
  // Message 1 carries no payload: nothing in it would be encrypted yet.
  auto framed = writeFramed({});
  if (!framed) return fail(abort(framed.error()));
  return framed;
}

// Works on locals and fills the remote fields only after the last check, so a rejected payload
// leaves no partial identity. It must run after readMessage() has delivered the remote's static
// key, because remoteStatic() is dereferenced here.
Status NoiseSecureHandshake::acceptRemotePayload(BytesView payload) {
  pb::NoiseHandshakePayload msg;
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail(ErrorKind::kProtocol, "noise: malformed handshake payload");
  }
  if (!msg.has_identity_key() || !msg.has_identity_sig()) {
    return fail(ErrorKind::kProtocol, "noise: handshake payload lacks the identity key or signature");
  }
  auto key = PublicKey::unmarshal(asBytes(msg.identity_key()));
  if (!key) {
    return fail(Error::wrap(ErrorKind::kProtocol,
                            "noise: bad remote identity key: " + key.error().message(), key.error()));
  }
  const BytesView signature = asBytes(msg.identity_sig());
  // The signature ties the identity key to the static key used in this handshake; without it a
  // peer could present someone else's public key. An error means the check could not be carried
  // out, while false means the signature does not match.
  auto valid = key->verify(staticKeySignedData(*noise_.remoteStatic()), signature);
  if (!valid) {
    return fail(Error::wrap(ErrorKind::kProtocol,
                            "noise: cannot check the remote signature: " + valid.error().message(),
                            valid.error()));
  }
  if (!*valid) {
    return fail(ErrorKind::kProtocol, "noise: the remote static key signature is invalid");
  }
  // The ID is computed from the verified key, so it needs no claim by the remote. When
  // expectedPeer_ is absent, any identity that passed the signature check is accepted.
  PeerId peer = PeerId::fromPublicKey(*key);
  if (expectedPeer_ && peer != *expectedPeer_) {
    return fail(ErrorKind::kPermissionDenied, "noise: peer ID mismatch: expected " +
                                                  expectedPeer_->toBase58() + ", remote is " +
                                                  peer.toBase58());
  }

  std::vector<std::string> remoteMuxers;
  if (msg.has_extensions()) {
    const auto& muxers = msg.extensions().stream_muxers();
    if (muxers.size() > kMaxRemoteMuxers) {
      return fail(ErrorKind::kProtocol, "noise: remote lists too many stream muxers");
    }
    for (const std::string& muxer : muxers) {
      if (muxer.size() > kMaxProtocolIdSize) {
        return fail(ErrorKind::kProtocol, "noise: remote stream muxer ID too long");
      }
      remoteMuxers.push_back(muxer);
    }
  }
  auto early = selectEarlyMuxer(muxers_, remoteMuxers, role() == Role::kInitiator);
  if (!early) return fail(early.error());

  remotePeer_ = std::move(peer);
  remoteKey_ = std::move(*key);
  remoteMuxers_ = std::move(remoteMuxers);
  earlyMuxer_ = std::move(*early);
  return {};
}

// The initiator comes here once: it reads message 2, returns message 3 and is done. The responder
// comes here twice: message 1 yields message 2, then message 3 finishes with nothing to send. The
// two responder cases are told apart by noise_.complete(), which is true only after the third
// message.
Result<NoiseSecureHandshake::Step> NoiseSecureHandshake::handle(BytesView noiseMessage) {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: handshake already failed");
  if (done_) return fail(ErrorKind::kInvalidArgument, "noise: handshake already finished");
  if (!started_) {
    // The responder has nothing to send first, so it may skip start().
    if (role() == Role::kInitiator) {
      return fail(ErrorKind::kInvalidArgument, "noise: start() must come first");
    }
    started_ = true;
  }

  auto payload = noise_.readMessage(noiseMessage);
  if (!payload) return fail(abort(payload.error()));

  Step step;
  if (role() == Role::kResponder && !noise_.complete()) {
    // Message 1. Its payload is unauthenticated and, by the libp2p noise spec, empty; whatever
    // a peer put there is ignored. Answer with message 2 and our payload.
    auto framed = writeFramed(payload_);
    if (!framed) return fail(abort(framed.error()));
    step.send = std::move(*framed);
    return step;
  }

  // Message 2 (we are the initiator) or 3 (we are the responder): the remote's identity.
  if (auto st = acceptRemotePayload(*payload); !st) return fail(abort(st.error()));
  // Message 3 carries our identity, so it is written only after the remote's has been accepted.
  // done_ follows the write, so a failed write never counts as a finished handshake.
  if (role() == Role::kInitiator) {
    auto framed = writeFramed(payload_);
    if (!framed) return fail(abort(framed.error()));
    step.send = std::move(*framed);
  }
  done_ = true;
  step.done = true;
  return step;
}

Result<NoiseSecureHandshake::Step> NoiseSecureHandshake::onFrame(BytesView noiseMessage) {
  return handle(noiseMessage);
}

Result<NoiseSecureHandshake::Step> NoiseSecureHandshake::onBytes(BytesView chunk) {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: handshake already failed");
  if (done_) return fail(ErrorKind::kInvalidArgument, "noise: handshake already finished");
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  Step out;
  size_t offset = 0;
  // Stopping at done_ matters: what follows the last handshake message is transport data and must
  // not be parsed here.
  while (!done_ && buffer_.size() - offset >= kFrameHeaderSize) {
    const size_t length = (static_cast<size_t>(buffer_[offset]) << 8) | buffer_[offset + 1];
    if (buffer_.size() - offset < kFrameHeaderSize + length) break;
    auto step = handle(BytesView(buffer_).subspan(offset + kFrameHeaderSize, length));
    // abort() may have emptied buffer_, which makes offset stale, so return before the erase
    // below.
    if (!step) return step;
    out.send.insert(out.send.end(), step->send.begin(), step->send.end());
    offset += kFrameHeaderSize + length;
  }
  // Consumed frames are dropped in one go. If the final message is 100 bytes and 30 more bytes
  // follow, offset is 102 and those 30 stay for takeLeftover().
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  out.done = done_;
  return out;
}

// done_ guarantees that acceptRemotePayload() has filled remotePeer_ and remoteKey_, so both can
// be dereferenced. The split comes before any move, so if it fails the stored identity is still
// intact.
Result<SecuredSession> NoiseSecureHandshake::takeResult() {
  if (!done_) return fail(ErrorKind::kInvalidArgument, "noise: handshake not finished");
  if (resultTaken_) return fail(ErrorKind::kInvalidArgument, "noise: result already taken");
  auto ciphers = noise_.split();
  if (!ciphers) return fail(ciphers.error());
  resultTaken_ = true;
  return SecuredSession{std::move(*remotePeer_),     std::move(*remoteKey_),
                        std::move(remoteMuxers_),    std::move(earlyMuxer_),
                        std::move(ciphers->send),    std::move(ciphers->recv),
                        noise_.handshakeHash()};
}

}  // namespace p2p::noise
