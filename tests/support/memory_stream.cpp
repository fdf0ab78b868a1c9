/*
 * In-memory byte streams for tests. The reader hands out fixed data in bounded pieces and the
 * writer records what it is given, each able to fail at a chosen point. The pipe is a byte queue
 * guarded by a mutex, whose readers wait on a condition variable for data, close or reset; two
 * pipes joined crosswise make a pair of connected streams.
 */
#include "tests/support/memory_stream.hpp"

#include <algorithm>

namespace testsupport {

using p2p::ErrorKind;

// A chunk of 0 is raised to 1, since a read of 0 bytes in mid-data would look like the end.
MemoryReader::MemoryReader(p2p::Bytes data, size_t maxChunk)
    : data_(std::move(data)), maxChunk_(std::max<size_t>(maxChunk, 1)) {}

p2p::Result<size_t> MemoryReader::readSome(std::span<uint8_t> buf) {
  ++reads_;
  if (buf.empty()) return 0;
  if (pos_ == data_.size()) {
    if (endError_) return p2p::fail(*endError_);
    return 0;
  }
  // With 10 bytes of data, a chunk of 4 and a buffer of 8, successive reads give 4, 4 and 2.
  const size_t n = std::min({buf.size(), maxChunk_, data_.size() - pos_});
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

p2p::Status MemoryWriter::writeAll(p2p::BytesView data) {
  // Counts down the writes that may still succeed: from 2, two pass and every later one fails,
  // storing nothing. failError_ must be set whenever failAfter_ is.
  if (failAfter_) {
    if (*failAfter_ == 0) return p2p::fail(*failError_);
    --*failAfter_;
  }
  data_.insert(data_.end(), data.begin(), data.end());
  writes_.push_back(data.size());
  return {};
}

p2p::Status MemoryPipe::write(p2p::BytesView data) {
  std::lock_guard lock(mu_);
  if (reset_) return p2p::fail(ErrorKind::kUnavailable, "stream reset");
  if (closed_) return p2p::fail(ErrorKind::kUnavailable, "write on closed stream");
  // The queue has no limit, so a writer never waits for its reader.
  queue_.insert(queue_.end(), data.begin(), data.end());
  cv_.notify_all();
  return {};
}

p2p::Result<size_t> MemoryPipe::read(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return reset_ || closed_ || !queue_.empty(); })) {
    return p2p::fail(ErrorKind::kTimeout, "i/o timeout");
  }
  if (reset_) return p2p::fail(ErrorKind::kUnavailable, "stream reset");
  // Bytes queued before close() are still delivered; the end shows only once they are gone.
  if (queue_.empty()) return 0;  // closed and drained
  const size_t n = std::min(buf.size(), queue_.size());
  std::copy_n(queue_.begin(), n, buf.begin());
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void MemoryPipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void MemoryPipe::reset() {
  std::lock_guard lock(mu_);
  reset_ = true;
  // Unlike close(), a reset discards unread bytes, and readers get an error instead of the end.
  queue_.clear();
  cv_.notify_all();
}

p2p::Result<size_t> MemoryStream::readSome(std::span<uint8_t> buf) {
  return in_->read(buf, readTimeout_);
}

p2p::Status MemoryStream::writeAll(p2p::BytesView data) { return out_->write(data); }

void MemoryStream::reset() {
  in_->reset();
  out_->reset();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryStreamPair() {
  auto aToB = std::make_shared<MemoryPipe>();
  auto bToA = std::make_shared<MemoryPipe>();
  // Each end reads the pipe the other writes. Both share ownership, so a pipe outlives the end
  // destroyed first.
  return {std::make_unique<MemoryStream>(bToA, aToB), std::make_unique<MemoryStream>(aToB, bToA)};
}

}  // namespace testsupport
