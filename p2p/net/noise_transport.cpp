/*
 * Converts between application bytes and length-prefixed Noise transport frames. The sending
 * functions all end in the gathering encryptFramesInto(), which cuts the input into maximum-size
 * frames and seals each behind its length. Receiving ends in decodeInto(), which first completes
 * the frame held in pending_, then decrypts whole frames from the chunk and keeps the remainder.
 * Frames must be sealed and opened in stream order, because each direction runs on one
 * CipherState. A bad frame stops the decoder for good through fatal().
 */
#include "p2p/net/noise_transport.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "p2p/base/gather.hpp"

namespace p2p::noise {
namespace {

size_t readLength(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// Only the low 16 bits are stored, so callers must keep n at 65535 or less.
void writeLength(uint8_t* p, size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n);
}

}  // namespace

// The size is checked before out changes, so a refused message leaves it as it was. message must
// not view out, since growing out can move its storage.
Status appendFrame(BytesView message, Bytes& out) {
  if (message.size() > kMaxMessageSize) {
    return fail(ErrorKind::kInvalidArgument, "noise: message longer than 65535 bytes");
  }
  const size_t start = out.size();
  out.resize(start + kFrameHeaderSize);
  writeLength(out.data() + start, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return {};
}

// Rounds the frame count up, then adds 18 bytes per frame. For 65520 bytes that is 2 frames and
// 65556 wire bytes; for 0 it is no frame and 0 bytes.
size_t encryptedFramesSize(size_t plaintextSize) {
  const size_t frames = (plaintextSize + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
  return plaintextSize + frames * (kFrameHeaderSize + kTagSize);
}

Result<size_t> encryptFramesInto(CipherState& send, BytesView plaintext, std::span<uint8_t> out) {
  return encryptFramesInto(send, std::span<const BytesView>(&plaintext, 1), out);
}

Result<size_t> encryptFramesInto(CipherState& send, std::span<const BytesView> parts,
                                 std::span<uint8_t> out) {
  size_t total = 0;
  for (const BytesView& p : parts) total += p.size();
  // Checked before the first seal, so a short buffer leaves the cipher state unused.
  if (out.size() < encryptedFramesSize(total)) {
    return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
  }
  // The slices of the input that make up one frame; a frame usually spans only a few.
  GatherCursor cursor(parts);
  std::vector<BytesView> pieces;
  size_t written = 0;
  while (total > 0) {
    const size_t n = cursor.next(kMaxFramePlaintext, pieces);
    // The length covers the tag too. A full frame gives 65519 + 16 = 65535, the largest value the
    // two bytes can hold.
    writeLength(out.data() + written, n + kTagSize);
    written += kFrameHeaderSize;
    auto sealed = send.encryptGatherWithAd({}, pieces, out.subspan(written));
    if (!sealed) return fail(sealed.error());
    written += *sealed;
    total -= n;
  }
  return written;
}

// Grows out by the exact wire size and encrypts in place. On failure the old size is restored, so
// no half-written frames remain. plaintext must not view out, because the resize can move it.
Status encryptFrames(CipherState& send, BytesView plaintext, Bytes& out) {
  const size_t start = out.size();
  out.resize(start + encryptedFramesSize(plaintext.size()));
  auto n = encryptFramesInto(send, plaintext, std::span<uint8_t>(out).subspan(start));
  if (!n) {
    out.resize(start);
    return fail(n.error());
  }
  return {};
}

Result<Bytes> encryptFrames(CipherState& send, BytesView plaintext) {
  Bytes out;
  if (auto st = encryptFrames(send, plaintext, out); !st) return fail(st.error());
  return out;
}

Error NoiseFrameDecoder::fatal(Error error) {
  failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return error;
}

// body may be a view into pending_, which fatal() releases, so callers must return at once on an
// error.
Result<size_t> NoiseFrameDecoder::decryptFrame(BytesView body, std::span<uint8_t> out) {
  auto n = recv_.decryptWithAd({}, body, out);
  if (!n) return fail(fatal(n.error()));
  return n;
}

// With 100 bytes held of a frame whose length field is 1000, a 50-byte chunk gives 0, since 150 is
// below 1002. A 902-byte chunk completes the frame and gives 1002, which still counts header and
// tag.
size_t NoiseFrameDecoder::maxDecodedSize(size_t chunkSize) const {
  if (pending_.size() >= kFrameHeaderSize &&
      pending_.size() + chunkSize < kFrameHeaderSize + readLength(pending_.data())) {
    return 0;
  }
  return pending_.size() + chunkSize;
}

Result<size_t> NoiseFrameDecoder::decodeInto(BytesView chunk, std::span<uint8_t> out) {
  if (failed_) return fail(ErrorKind::kProtocol, "noise: transport already failed");
  // This refusal consumes nothing and does not set failed_, so the same chunk can be passed again
  // with a larger buffer.
  if (out.size() < maxDecodedSize(chunk.size())) {
    return fail(ErrorKind::kInvalidArgument, "noise: output buffer too small");
  }
  size_t written = 0;

  // First finish the frame left over from earlier chunks, if any.
  if (!pending_.empty()) {
    // A chunk may end between the two length bytes, so the header has to be completed before it
    // can be read.
    if (pending_.size() < kFrameHeaderSize) {
      const size_t take = std::min(kFrameHeaderSize - pending_.size(), chunk.size());
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
      chunk = chunk.subspan(take);
      if (pending_.size() < kFrameHeaderSize) return written;
    }
    const size_t length = readLength(pending_.data());
    if (length < kTagSize) {
      return fail(fatal(Error(ErrorKind::kProtocol, "noise: frame too short to hold a tag")));
    }
    // Take only what this frame lacks; the rest of the chunk belongs to later frames. With 100
    // bytes held and a length of 1000, 902 are missing.
    const size_t missing = kFrameHeaderSize + length - pending_.size();
    const size_t take = std::min(missing, chunk.size());
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
    chunk = chunk.subspan(take);
    if (take < missing) return written;
    auto n = decryptFrame(BytesView(pending_).subspan(kFrameHeaderSize), out);
    if (!n) return n;
    written += *n;
    // Give the frame's memory back: an idle connection should not keep 64 KiB per end.
    Bytes().swap(pending_);
  }

  // Then every complete frame straight from the chunk.
  while (chunk.size() >= kFrameHeaderSize) {
    const size_t length = readLength(chunk.data());
    if (length < kTagSize) {
      return fail(fatal(Error(ErrorKind::kProtocol, "noise: frame too short to hold a tag")));
    }
    if (chunk.size() < kFrameHeaderSize + length) break;
    auto n = decryptFrame(chunk.subspan(kFrameHeaderSize, length), out.subspan(written));
    if (!n) return n;
    written += *n;
    chunk = chunk.subspan(kFrameHeaderSize + length);
  }

  // Keep the start of the next frame. Its length field is at most 65535, so this is bounded.
  if (!chunk.empty()) {
    pending_.assign(chunk.begin(), chunk.end());
  }
  return written;
}

Status NoiseFrameDecoder::decode(BytesView chunk, Bytes& out) {
  const size_t start = out.size();
  out.resize(start + maxDecodedSize(chunk.size()));
  auto n = decodeInto(chunk, std::span<uint8_t>(out).subspan(start));
  // On failure this also drops the plaintext of frames decrypted earlier in the same call.
  out.resize(n ? start + *n : start);
  if (!n) return fail(n.error());
  return {};
}

Result<Bytes> NoiseFrameDecoder::decode(BytesView chunk) {
  Bytes out;
  if (auto st = decode(chunk, out); !st) return fail(st.error());
  return out;
}

}  // namespace p2p::noise
