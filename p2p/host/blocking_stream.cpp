#include "p2p/host/blocking_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace p2p {

namespace asio = boost::asio;

template <class T>
struct BlockingStream::Call : std::enable_shared_from_this<Call<T>> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;  // set by the network thread when the operation ends
  bool cancelPending = false;       // a deadline's cancellation has not been delivered yet
  // Reused by every operation; only the network thread emits it, and a call returns only
  // after its cancellation was delivered, so no emit reaches the next operation.
  asio::cancellation_signal signal;
};

BlockingStream::BlockingStream(std::shared_ptr<net::AsyncStream> stream)
    : stream_(std::move(stream)),
      read_(std::make_shared<Call<size_t>>()),
      write_(std::make_shared<Call<bool>>()) {}

BlockingStream::~BlockingStream() = default;

template <class T>
Result<T> BlockingStream::run(Call<T>& call, net::Task<Result<T>> op,
                              std::optional<TimePoint> deadline, const char* what) {
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    return fail(ErrorKind::kTimeout, std::string(what) + ": i/o timeout");
  }
  auto ex = stream_->executor();
  auto wrapped = [](net::Task<Result<T>> op) -> net::Task<Result<T>> {
    // A deadline interrupts only the pending wait; the stream stays usable afterwards,
    // so partial cancellation is what is asked for below.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    co_return co_await std::move(op);
  };
  // The handler keeps the call alive: it runs on the network thread, possibly after this
  // thread stopped waiting for it.
  auto done = [self = call.shared_from_this(), what](std::exception_ptr e, Result<T> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = fail(ErrorKind::kInternal, std::string(what) + ": " + ex.what());
      } catch (...) {
        r = fail(ErrorKind::kInternal, std::string(what) + ": unknown exception");
      }
    }
    {
      std::lock_guard lock(self->mu);
      self->result = std::move(r);
    }
    self->cv.notify_one();
  };
  asio::co_spawn(ex, wrapped(std::move(op)),
                 asio::bind_cancellation_slot(call.signal.slot(), std::move(done)));

  std::unique_lock lock(call.mu);
  const auto finished = [&call] { return call.result.has_value() && !call.cancelPending; };
  bool timedOut = false;
  if (deadline && !call.cv.wait_until(lock, *deadline, finished)) {
    timedOut = true;
    call.cancelPending = true;
    asio::post(ex, [self = call.shared_from_this()] {
      self->signal.emit(asio::cancellation_type::partial);
      {
        std::lock_guard lock(self->mu);
        self->cancelPending = false;
      }
      self->cv.notify_one();
    });
  }
  call.cv.wait(lock, finished);
  Result<T> r = std::move(*call.result);
  call.result.reset();
  // The operation may have finished in the same instant; keep its result then.
  if (timedOut && !r && r.error().is(ErrorKind::kCancelled)) {
    return fail(ErrorKind::kTimeout, std::string(what) + ": i/o timeout");
  }
  return r;
}

Result<size_t> BlockingStream::readSome(std::span<uint8_t> buf) {
  std::optional<TimePoint> d;
  {
    std::lock_guard lock(mu_);
    d = readDeadline_;
  }
  return run<size_t>(*read_, stream_->readSome(buf), d, "read");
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
  auto r = run<bool>(*write_, op(*stream_, data), d, "write");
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
  auto r = run<bool>(*write_, op(*stream_, parts), d, "write");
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
  auto r = run<bool>(*write_, op(*stream_), d, "close write");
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
