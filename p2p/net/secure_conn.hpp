// A Noise-secured connection (libp2p noise spec) over a raw stream, and the handshake that
// makes one. Reads decrypt straight into the caller's buffer when it is large enough; writes
// encrypt into one buffer per call and hand it to the raw stream in a single write.
//
// Thread-safety: as AsyncStream (one reader and one writer at a time).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/async_stream.hpp"
#include "p2p/net/noise_session.hpp"
#include "p2p/net/noise_transport.hpp"

namespace p2p::net {

class SecureConn final : public AsyncStream {
 public:
  SecureConn(std::unique_ptr<AsyncStream> raw, noise::SecuredSession session, Bytes leftover);

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Status> write(BytesView data) override;
  Task<Status> closeWrite() override;
  void close() override;
  asio::any_io_executor executor() const override { return raw_->executor(); }

  const PeerId& remotePeer() const { return remotePeer_; }
  const PublicKey& remoteKey() const { return remoteKey_; }
  // The muxer agreed inside the handshake, if any.
  const std::optional<std::string>& earlyMuxer() const { return earlyMuxer_; }
  AsyncStream& raw() { return *raw_; }

 private:
  std::unique_ptr<AsyncStream> raw_;
  PeerId remotePeer_;
  PublicKey remoteKey_;
  std::optional<std::string> earlyMuxer_;
  noise::CipherState send_;
  noise::NoiseFrameDecoder decoder_;
  Bytes pending_;       // decrypted bytes not yet read (and the handshake's leftover input)
  size_t pendingPos_ = 0;
  bool leftoverIsCiphertext_ = true;
  Bytes readBuf_;
  Bytes writeBuf_;
};

// Runs the handshake on `raw`. `initial` holds bytes already read from it (left over from
// protocol negotiation). The dialer passes the peer it means to reach as `expected`.
Task<Result<std::unique_ptr<SecureConn>>> secureHandshake(std::unique_ptr<AsyncStream> raw,
                                                          Bytes initial, noise::Role role,
                                                          const PrivateKey& identity,
                                                          std::optional<PeerId> expected,
                                                          std::vector<std::string> muxers);

}  // namespace p2p::net
