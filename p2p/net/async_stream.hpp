// The asynchronous byte stream every layer of the stack speaks: a raw TCP connection,
// a Noise-secured connection and a yamux stream all implement it, so each layer is
// written once against this interface.
//
// Thread-safety: one reader and one writer may be active at the same time (a read and a
// write may overlap); two concurrent reads or two concurrent writes are not allowed.
// waitReadable counts as a read.
// All operations complete on the stream's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p::net {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Reads at least one byte into `buf` (unless it is empty). 0 means the remote closed
  // its side cleanly; a reset or failure is an error.
  virtual Task<Result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Completes when a read would find bytes (or the end of the stream) without waiting, so a
  // reader can take memory for its buffer only then: a connection that sits idle then holds
  // no read buffer. Streams that cannot tell complete at once. Fails when the stream failed
  // or was closed.
  virtual Task<Status> waitReadable();
  // Whether bytes are queued for a read right now (false when the stream cannot tell): a
  // reader that finds none waits with waitReadable instead of in a read.
  virtual bool readableNow() const { return false; }
  // Writes all of `data`; completes when the lower layer has taken it.
  virtual Task<Status> write(BytesView data) = 0;
  // Writes the concatenation of `parts` as write would. Streams that can hand several pieces
  // to the layer below in one operation override it; the default writes them one by one.
  virtual Task<Status> writeGather(std::span<const BytesView> parts);
  // Half-close: no more writes from this side; reads go on.
  virtual Task<Status> closeWrite() = 0;
  // Frees buffers the stream keeps from one call to the next while it is busy; the owner
  // calls it when the stream has gone quiet. A buffer that a pending call uses is kept.
  virtual void releaseBuffers() {}
  // Closes both directions at once (a reset where the layer has one). Pending
  // operations fail. Safe to call more than once.
  virtual void close() = 0;

  virtual asio::any_io_executor executor() const = 0;
};

using StreamPtr = std::unique_ptr<AsyncStream>;

// Fills `buf` completely; kEndOfStream when the stream ends before the first byte,
// kUnexpectedEof when it ends after it.
Task<Status> readExactly(AsyncStream& s, std::span<uint8_t> buf);

}  // namespace p2p::net
