#include "p2p/net/secure_conn.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "p2p/base/gather.hpp"

namespace p2p::net {
namespace {

// Plaintext handed to the raw stream per write: large enough to amortise the syscall,
// small enough to keep the buffer in cache, and whole frames so that no short frame is made
// where a write is cut.
constexpr size_t kWriteChunk = 4 * noise::kMaxFramePlaintext;
// Ciphertext taken from the raw stream per read: up to half the caller's buffer and at most
// kMaxReadChunk; a caller's buffer too small to spare kMinReadChunk gets a side buffer of that
// size.
constexpr size_t kMinReadChunk = 16 * 1024;
constexpr size_t kMaxReadChunk = 256 * 1024;

}  // namespace

SecureConn::SecureConn(std::unique_ptr<AsyncStream> raw, noise::SecuredSession session,
                       Bytes leftover)
    : raw_(std::move(raw)),
      remotePeer_(std::move(session.remotePeer)),
      remoteKey_(std::move(session.remoteKey)),
      earlyMuxer_(std::move(session.earlyMuxer)),
      send_(std::move(session.send)),
      decoder_(std::move(session.recv)),
      pending_(std::move(leftover)) {}

Task<Status> SecureConn::waitReadable() {
  if (hasPending()) co_return Status{};
  co_return co_await raw_->waitReadable();
}

// Queued ciphertext may be only part of a frame; a read then waits for the rest, which is
// close behind.
bool SecureConn::readableNow() const { return hasPending() || raw_->readableNow(); }

Task<Result<size_t>> SecureConn::readSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (leftoverIsCiphertext_) {
    // Transport bytes that arrived with the last handshake message.
    leftoverIsCiphertext_ = false;
    if (!pending_.empty()) {
      Bytes cipher = std::move(pending_);
      pending_.clear();
      auto st = decoder_.decode(cipher, pending_);
      if (!st) co_return fail(st.error());
    }
  }
  for (;;) {
    if (pendingPos_ < pending_.size()) {
      const size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
      std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
      pendingPos_ += n;
      if (pendingPos_ == pending_.size()) {
        pending_ = Bytes();  // clear() would keep the memory
        pendingPos_ = 0;
      }
      co_return n;
    }
    const size_t held = decoder_.bufferedBytes();
    if (buf.size() >= held + 2 * kMinReadChunk) {
      // A large buffer takes the ciphertext in its back half and the plaintext in its front
      // half, so the connection needs no read buffer of its own. The front must hold the
      // decoder's partial frame and the whole chunk (maxDecodedSize).
      const size_t size = std::min((buf.size() - held) / 2, kMaxReadChunk);
      const auto cipher = buf.last(size);
      auto r = co_await raw_->readSome(cipher);
      if (!r) co_return fail(r.error());
      if (*r == 0) co_return endOfInput();
      auto n = decoder_.decodeInto(cipher.first(*r), buf.first(buf.size() - size));
      if (!n) co_return fail(n.error());
      if (*n > 0) co_return *n;
      continue;  // only part of a frame arrived
    }
    // A small buffer (protocol negotiation reads into 1 KiB): the plaintext goes to pending_
    // when it does not fit.
    Bytes cipher(kMinReadChunk);
    auto r = co_await raw_->readSome(cipher);
    if (!r) co_return fail(r.error());
    if (*r == 0) co_return endOfInput();
    const BytesView chunk(cipher.data(), *r);
    if (decoder_.maxDecodedSize(chunk.size()) <= buf.size()) {
      auto n = decoder_.decodeInto(chunk, buf);
      if (!n) co_return fail(n.error());
      if (*n > 0) co_return *n;
      continue;
    }
    pending_.resize(decoder_.maxDecodedSize(chunk.size()));
    auto n = decoder_.decodeInto(chunk, pending_);
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      pending_ = Bytes();
    } else {
      pending_.resize(*n);
    }
    pendingPos_ = 0;
  }
}

Result<size_t> SecureConn::endOfInput() const {
  if (decoder_.bufferedBytes() > 0) {
    return fail(ErrorKind::kUnexpectedEof, "unexpected EOF inside a noise frame");
  }
  return size_t{0};
}

Task<Status> SecureConn::write(BytesView data) {
  co_return co_await writeGather(std::span<const BytesView>(&data, 1));
}

Task<Status> SecureConn::writeGather(std::span<const BytesView> parts) {
  writing_ = true;
  GatherCursor cursor(parts);
  std::vector<BytesView> batch;
  for (;;) {
    // The next kWriteChunk bytes of the input: whole frames, one raw write.
    const size_t size = cursor.next(kWriteChunk, batch);
    if (size == 0) break;
    const size_t wire = noise::encryptedFramesSize(size);
    if (writeCap_ < wire) {
      writeBuf_ = std::make_unique_for_overwrite<uint8_t[]>(wire);
      writeCap_ = wire;
    }
    auto n = noise::encryptFramesInto(send_, batch, std::span<uint8_t>(writeBuf_.get(), wire));
    if (!n) {
      writing_ = false;
      co_return fail(n.error());
    }
    auto st = co_await raw_->write(BytesView(writeBuf_.get(), *n));
    if (!st) {
      writing_ = false;
      co_return st;
    }
  }
  writing_ = false;
  co_return Status{};
}

void SecureConn::releaseBuffers() {
  if (writing_) return;
  writeBuf_.reset();
  writeCap_ = 0;
  raw_->releaseBuffers();
}

Task<Status> SecureConn::closeWrite() { co_return co_await raw_->closeWrite(); }

void SecureConn::close() { raw_->close(); }

Task<Result<std::unique_ptr<SecureConn>>> secureHandshake(std::unique_ptr<AsyncStream> raw,
                                                          Bytes initial, noise::Role role,
                                                          const PrivateKey& identity,
                                                          std::optional<PeerId> expected,
                                                          std::vector<std::string> muxers,
                                                          std::optional<mss::Dialer> selection) {
  auto hs =
      noise::NoiseSecureHandshake::create(role, identity, std::move(expected), std::move(muxers));
  if (!hs) co_return fail(hs.error());
  auto first = hs->start();
  if (!first) co_return fail(first.error());
  Bytes opening = selection ? selection->takeOutput() : Bytes();
  opening.insert(opening.end(), first->begin(), first->end());
  if (!opening.empty()) {
    auto st = co_await raw->write(opening);
    if (!st) co_return fail(st.error().withContext("noise handshake"));
  }
  Bytes buf(64 * 1024);
  Bytes input = std::move(initial);
  while (!hs->done()) {
    if (input.empty()) {
      auto r = co_await raw->readSome(buf);
      if (!r) co_return fail(r.error().withContext("noise handshake"));
      if (*r == 0) co_return fail(ErrorKind::kEndOfStream, "noise handshake: EOF");
      input.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    if (selection && !selection->settled()) {
      selection->feed(input);
      if (selection->state() == mss::State::kFailed) {
        co_return fail(selection->error()->withContext("security negotiation"));
      }
      input = selection->takeLeftover();
      if (input.empty()) continue;
    }
    auto step = hs->onBytes(input);
    input.clear();
    if (!step) co_return fail(step.error());
    if (!step->send.empty()) {
      auto st = co_await raw->write(step->send);
      if (!st) co_return fail(st.error().withContext("noise handshake"));
    }
  }
  Bytes leftover = hs->takeLeftover();
  auto session = hs->takeResult();
  if (!session) co_return fail(session.error());
  co_return std::make_unique<SecureConn>(std::move(raw), std::move(*session), std::move(leftover));
}

}  // namespace p2p::net
