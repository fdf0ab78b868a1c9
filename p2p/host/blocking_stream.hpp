// A blocking view of an asynchronous stream, for node-level protocol code that runs on its
// own thread (never on a network thread). Reads and writes honour deadlines set in the
// manner of Go's net.Conn: an absolute time that stays until changed; an operation that
// passes it fails with kTimeout and the stream stays usable.
//
// Thread-safety: like the stream below it, one reader and one writer thread at a time.
// Must not be used from the io_context's own threads (it would wait on itself).
//
// Each call is one trip to the network thread and back. A read returns what arrived by then
// (up to the whole buffer in a burst), a write hands over all of its data at once.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // What a calling thread shares with the network thread while its operation runs, kept
  // from one call to the next (one for reads, one for writes and closeWrite).
  template <class T>
  struct Call;
  template <class T>
  Result<T> run(Call<T>& call, net::Task<Result<T>> op, std::optional<TimePoint> deadline,
                const char* what);

  std::shared_ptr<net::AsyncStream> stream_;
  std::shared_ptr<Call<size_t>> read_;
  std::shared_ptr<Call<bool>> write_;
  std::mutex mu_;
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
};

}  // namespace p2p
