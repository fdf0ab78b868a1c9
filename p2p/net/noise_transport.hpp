// libp2p noise wire framing: every Noise message travels as a 2-byte big-endian length followed
// by the message. After the handshake each message is a transport message, the ChaChaPoly
// ciphertext of up to 65519 bytes of application data plus its 16-byte tag.
//
// encryptFrames turns application bytes into wire bytes; NoiseFrameDecoder does the reverse on
// arbitrary chunks as they arrive from the socket. Both do their work in large blocks straight
// between the caller's buffers: the only copy is the partial frame a decoder holds across chunks.
//
// Not thread-safe: a decoder, like the CipherState inside it, belongs to one reading task; the
// send CipherState passed to encryptFrames belongs to one writing task.
#pragma once

#include <cstddef>
#include <span>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/net/noise_cipher.hpp"

namespace p2p::noise {

constexpr size_t kFrameHeaderSize = 2;
constexpr size_t kMaxFramePlaintext = kMaxMessageSize - kTagSize;  // 65519

// Appends the 2-byte length and `message` (a handshake or transport message) to `out`.
Status appendFrame(BytesView message, Bytes& out);

// The wire size of `plaintextSize` bytes of application data. Empty data gives no frame.
size_t encryptedFramesSize(size_t plaintextSize);

// Encrypts `plaintext` into `out`, which must hold encryptedFramesSize(plaintext.size()) bytes
// and must not overlap `plaintext`. Returns the number of bytes written. Frames are filled to the
// 65519-byte maximum, the last one holding the rest.
Result<size_t> encryptFramesInto(CipherState& send, BytesView plaintext, std::span<uint8_t> out);
// The same with the plaintext gathered from `parts` (their concatenation, so frame boundaries do
// not depend on part boundaries); `out` must not overlap any part.
Result<size_t> encryptFramesInto(CipherState& send, std::span<const BytesView> parts,
                                 std::span<uint8_t> out);
// The same, appending to `out`.
Status encryptFrames(CipherState& send, BytesView plaintext, Bytes& out);
Result<Bytes> encryptFrames(CipherState& send, BytesView plaintext);

// Reassembles and decrypts incoming transport frames.
//
// Each call consumes a whole chunk: complete frames are decrypted straight from the chunk, and
// an incomplete frame at its end is kept until the next chunk completes it, so no more than one
// frame (65537 bytes) is ever buffered. A frame whose length cannot hold a tag, or whose tag does
// not verify, is a kProtocol error and fatal: the decoder refuses all later input.
class NoiseFrameDecoder {
 public:
  explicit NoiseFrameDecoder(CipherState recv) : recv_(std::move(recv)) {}

  // Decrypts what `chunk` completes and appends the plaintext to `out`.
  Status decode(BytesView chunk, Bytes& out);
  Result<Bytes> decode(BytesView chunk);
  // Decrypts into `out`, which must hold at least maxDecodedSize(chunk.size()) bytes and must not
  // overlap `chunk`. Returns the number of plaintext bytes written.
  Result<size_t> decodeInto(BytesView chunk, std::span<uint8_t> out);

  // An upper bound on the plaintext the next decode of `chunkSize` bytes can yield: 0 while
  // the chunk only extends a held frame, so feeding small pieces costs nothing extra.
  size_t maxDecodedSize(size_t chunkSize) const;
  // Bytes of an incomplete frame held back; 0 at a frame boundary.
  size_t bufferedBytes() const { return pending_.size(); }
  bool failed() const { return failed_; }

 private:
  Result<size_t> decryptFrame(BytesView body, std::span<uint8_t> out);
  Error fatal(Error error);

  CipherState recv_;
  Bytes pending_;  // the start of one frame: its header and part of its body
  bool failed_ = false;
};

}  // namespace p2p::noise
