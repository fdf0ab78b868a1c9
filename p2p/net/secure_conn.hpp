// A Noise-secured connection (libp2p noise spec) over a raw stream, and the handshake that
// makes one. Reads decrypt straight into the caller's buffer: a large one (32 KiB and more)
// also takes the ciphertext in its back half, so bytes past what a read returns are
// overwritten, and the connection needs no read buffer of its own. Writes (also gathered
// from several pieces) encrypt about 256 KiB at a time into a buffer that is kept from one
// write to the next until the owner calls releaseBuffers.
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
#include "p2p/net/multistream.hpp"
#include "p2p/net/noise_session.hpp"
#include "p2p/net/noise_transport.hpp"

namespace p2p::net {

class SecureConn final : public AsyncStream {
 public:
  SecureConn(std::unique_ptr<AsyncStream> raw, noise::SecuredSession session, Bytes leftover);

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Status> waitReadable() override;
  bool readableNow() const override;
  Task<Status> write(BytesView data) override;
  Task<Status> writeGather(std::span<const BytesView> parts) override;
  Task<Status> closeWrite() override;
  void releaseBuffers() override;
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
  Bytes pending_;  // decrypted bytes not yet read (and the handshake's leftover input)
  size_t pendingPos_ = 0;
  bool leftoverIsCiphertext_ = true;
  std::unique_ptr<uint8_t[]> writeBuf_;  // kept from one write to the next until released
  size_t writeCap_ = 0;
  bool writing_ = false;

  // Plaintext to hand out, or the handshake's leftover still to decrypt.
  bool hasPending() const {
    return pendingPos_ < pending_.size() || (leftoverIsCiphertext_ && !pending_.empty());
  }
  // What a read returns when the raw stream ended: 0, or an error inside a frame.
  Result<size_t> endOfInput() const;
};

// Runs the handshake on `raw`. `initial` holds bytes already read from it (left over from
// protocol negotiation). The dialer passes the peer it means to reach as `expected`.
//
// `selection`, on the dialer's side, is a lazy multistream selection of Noise whose answer
// has not arrived yet: its proposal goes out in the same write as the first handshake
// message, and the listener's header and echo are taken off the front of what comes back.
Task<Result<std::unique_ptr<SecureConn>>> secureHandshake(
    std::unique_ptr<AsyncStream> raw, Bytes initial, noise::Role role, const PrivateKey& identity,
    std::optional<PeerId> expected, std::vector<std::string> muxers,
    std::optional<mss::Dialer> selection = std::nullopt);

}  // namespace p2p::net
