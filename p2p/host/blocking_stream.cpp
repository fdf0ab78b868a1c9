#include "p2p/host/blocking_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

namespace p2p {

namespace asio = boost::asio;

BlockingStream::BlockingStream(std::shared_ptr<net::AsyncStream> stream)
    : stream_(std::move(stream)) {}

BlockingStream::~BlockingStream() = default;

template <class T>
Result<T> BlockingStream::run(net::Task<Result<T>> op, std::optional<TimePoint> deadline,
                              const char* what) {
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    return fail(ErrorKind::kTimeout, std::string(what) + ": i/o timeout");
  }
  auto ex = stream_->executor();
  // The signal lives on the heap: the operation may still touch it after a timeout
  // returns control here, until the cancellation has been delivered.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto wrapped = [](net::Task<Result<T>> op,
                    std::shared_ptr<asio::cancellation_signal>) -> net::Task<Result<T>> {
    // A deadline interrupts only the pending wait; the stream stays usable afterwards,
    // so partial cancellation is what is asked for below.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    co_return co_await std::move(op);
  };
  std::future<Result<T>> fut =
      asio::co_spawn(ex, wrapped(std::move(op), signal),
                     asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  if (deadline) {
    if (fut.wait_until(*deadline) == std::future_status::timeout) {
      asio::post(ex, [signal] { signal->emit(asio::cancellation_type::partial); });
      try {
        auto r = fut.get();
        // The operation may have finished in the same instant; keep its result then.
        if (r || !r.error().is(ErrorKind::kCancelled)) return r;
      } catch (const std::exception&) {
      }
      return fail(ErrorKind::kTimeout, std::string(what) + ": i/o timeout");
    }
  }
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return fail(ErrorKind::kInternal, std::string(what) + ": " + e.what());
  }
}

Result<size_t> BlockingStream::readSome(std::span<uint8_t> buf) {
  std::optional<TimePoint> d;
  {
    std::lock_guard lock(mu_);
    d = readDeadline_;
  }
  return run<size_t>(stream_->readSome(buf), d, "read");
}

Status BlockingStream::writeAll(BytesView data) {
  std::optional<TimePoint> d;
  {
    std::lock_guard lock(mu_);
    d = writeDeadline_;
  }
  auto op = [](net::AsyncStream& s, BytesView data) -> net::Task<Result<bool>> {
    auto st = co_await s.write(data);
    if (!st) co_return fail(st.error());
    co_return true;
  };
  auto r = run<bool>(op(*stream_, data), d, "write");
  if (!r) return fail(r.error());
  return {};
}

Status BlockingStream::writeAllGather(std::span<const BytesView> parts) {
  std::optional<TimePoint> d;
  {
    std::lock_guard lock(mu_);
    d = writeDeadline_;
  }
  auto op = [](net::AsyncStream& s, std::span<const BytesView> parts) -> net::Task<Result<bool>> {
    auto st = co_await s.writeGather(parts);
    if (!st) co_return fail(st.error());
    co_return true;
  };
  auto r = run<bool>(op(*stream_, parts), d, "write");
  if (!r) return fail(r.error());
  return {};
}

Status BlockingStream::closeWrite() {
  auto op = [](net::AsyncStream& s) -> net::Task<Result<bool>> {
    auto st = co_await s.closeWrite();
    if (!st) co_return fail(st.error());
    co_return true;
  };
  std::optional<TimePoint> d;
  {
    std::lock_guard lock(mu_);
    d = writeDeadline_;
  }
  auto r = run<bool>(op(*stream_), d, "close write");
  if (!r) return fail(r.error());
  return {};
}

void BlockingStream::close() {
  auto s = stream_;
  asio::post(s->executor(), [s] { s->close(); });
}

void BlockingStream::setReadDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  readDeadline_ = t == TimePoint{} ? std::nullopt : std::optional<TimePoint>(t);
}

void BlockingStream::setWriteDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  writeDeadline_ = t == TimePoint{} ? std::nullopt : std::optional<TimePoint>(t);
}

}  // namespace p2p
