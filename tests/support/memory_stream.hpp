// In-memory byte streams for tests of code that reads and writes p2p::Reader/p2p::Writer.
//
// MemoryReader and MemoryWriter are single-threaded fixtures that record how they were
// used (bytes handed out, write calls) and can inject failures. memoryStreamPair() makes
// two connected duplex ends for a client and a server running on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace testsupport {

// Hands out a fixed byte string, at most `maxChunk` bytes per read, then reports the end
// of the stream (or the error given to failAtEnd). Not thread-safe.
class MemoryReader : public p2p::Reader {
 public:
  explicit MemoryReader(p2p::Bytes data, size_t maxChunk = std::numeric_limits<size_t>::max());

  // After the data, fail every read with `err` instead of reporting the end of the stream.
  void failAtEnd(p2p::Error err) { endError_ = std::move(err); }

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override;

  size_t consumed() const { return pos_; }  // bytes handed out so far
  size_t remaining() const { return data_.size() - pos_; }
  size_t reads() const { return reads_; }  // calls of readSome

 private:
  p2p::Bytes data_;
  size_t maxChunk_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  std::optional<p2p::Error> endError_;
};

// Collects everything written and the size of each write call. Not thread-safe.
class MemoryWriter : public p2p::Writer {
 public:
  // Lets `okWrites` more calls succeed, then fails every later call with `err`.
  void failAfter(size_t okWrites, p2p::Error err) {
    failAfter_ = okWrites;
    failError_ = std::move(err);
  }

  p2p::Status writeAll(p2p::BytesView data) override;

  const p2p::Bytes& data() const { return data_; }
  const std::vector<size_t>& writes() const { return writes_; }  // successful calls only

 private:
  p2p::Bytes data_;
  std::vector<size_t> writes_;
  std::optional<size_t> failAfter_;
  std::optional<p2p::Error> failError_;
};

// One direction of a MemoryStream pair: a byte queue shared by a writer and a reader.
class MemoryPipe {
 public:
  p2p::Status write(p2p::BytesView data);
  p2p::Result<size_t> read(std::span<uint8_t> buf, std::chrono::milliseconds timeout);
  void close();  // the writer is done: reads drain the queue, then see the end of stream
  void reset();  // both sides fail from now on, queued bytes are dropped

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> queue_;
  bool closed_ = false;
  bool reset_ = false;
};

// One end of an in-memory duplex stream. Reads block until data arrives, the other end
// closes its write side or resets, or the read timeout passes (kTimeout "i/o timeout"), so
// a broken test fails instead of hanging. Each end is used by one thread at a time; the two
// ends may be used from different threads.
class MemoryStream : public p2p::Reader, public p2p::Writer {
 public:
  static constexpr std::chrono::milliseconds kDefaultReadTimeout{10000};

  MemoryStream(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override;
  p2p::Status writeAll(p2p::BytesView data) override;

  // Half-close: the peer reads the end of the stream after the bytes already written.
  void closeWrite() { out_->close(); }
  // Aborts both directions for both ends ("stream reset").
  void reset();
  void setReadTimeout(std::chrono::milliseconds t) { readTimeout_ = t; }

 private:
  std::shared_ptr<MemoryPipe> in_;
  std::shared_ptr<MemoryPipe> out_;
  std::chrono::milliseconds readTimeout_ = kDefaultReadTimeout;
};

// Two connected ends: what one writes, the other reads.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryStreamPair();

}  // namespace testsupport
