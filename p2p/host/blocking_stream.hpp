// A blocking view of an asynchronous stream, for node-level protocol code that runs on its
// own thread (never on a network thread). Reads and writes honour deadlines set in the
// manner of Go's net.Conn: an absolute time that stays until changed; an operation that
// passes it fails with kTimeout and the stream stays usable.
//
// Thread-safety: like the stream below it, one reader and one writer thread at a time.
// Must not be used from the io_context's own threads (it would wait on itself).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "p2p/base/io.hpp"
#include "p2p/net/async_stream.hpp"

namespace p2p {

class BlockingStream : public Reader, public Writer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit BlockingStream(std::shared_ptr<net::AsyncStream> stream);
  ~BlockingStream() override;

  Result<size_t> readSome(std::span<uint8_t> buf) override;
  Status writeAll(BytesView data) override;
  // In one trip to the network thread instead of one per part.
  Status writeAllGather(std::span<const BytesView> parts) override;
  Status closeWrite();
  // Closes both directions (a reset for a muxed stream).
  void close();
  void reset() { close(); }

  // A default-constructed time point clears the deadline.
  void setReadDeadline(TimePoint t);
  void setWriteDeadline(TimePoint t);
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  net::AsyncStream& stream() { return *stream_; }
  const std::shared_ptr<net::AsyncStream>& shared() const { return stream_; }

 private:
  template <class T>
  Result<T> run(net::Task<Result<T>> op, std::optional<TimePoint> deadline, const char* what);

  std::shared_ptr<net::AsyncStream> stream_;
  std::mutex mu_;
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
};

}  // namespace p2p
