#include "p2p/net/yamux_conn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

#include "p2p/net/wake.hpp"

namespace p2p::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// A read shorter than this found nothing more queued.
constexpr size_t kShortRead = 16 * 1024;
// Transfer buffers are freed once the connection has been quiet this long. Freeing them after
// every burst instead makes the allocator hand pages back and fault them in again, which costs
// a bulk transfer a good part of its speed.
constexpr Clock::duration kBufferIdle = std::chrono::milliseconds(500);

}  // namespace

std::shared_ptr<YamuxConn> YamuxConn::create(std::unique_ptr<AsyncStream> transport,
                                             yamux::Role role, yamux::Config config,
                                             Bytes initial) {
  return std::shared_ptr<YamuxConn>(
      new YamuxConn(std::move(transport), role, config, std::move(initial)));
}

YamuxConn::YamuxConn(std::unique_ptr<AsyncStream> transport, yamux::Role role, yamux::Config config,
                     Bytes initial)
    : transport_(std::move(transport)),
      ex_(transport_->executor()),
      session_(role, yamux::Clock::now(), config),
      initial_(std::move(initial)),
      timer_(ex_),
      openWake_(ex_) {}

YamuxConn::~YamuxConn() = default;

void YamuxConn::start(InboundHandler onInbound, ClosedHandler onClosed) {
  onInbound_ = std::move(onInbound);
  onClosed_ = std::move(onClosed);
  auto self = shared_from_this();
  if (!initial_.empty()) {
    session_.receive(initial_, yamux::Clock::now());
    Bytes().swap(initial_);
  }
  asio::co_spawn(ex_, readLoop(self), asio::detached);
  asio::co_spawn(ex_, timerLoop(self), asio::detached);
  pump();
}

Task<void> YamuxConn::readLoop([[maybe_unused]] std::shared_ptr<YamuxConn> self) {
  while (!session_.isClosed()) {
    Result<size_t> r = size_t{0};
    // Waiting happens without the buffer, so that it can be freed while the peer is quiet.
    if (!bursting_) {
      auto ready = co_await transport_->waitReadable();
      if (!ready) r = fail(ready.error());
    }
    if (r) {
      // Uninitialised: pages a read never reaches cost nothing.
      if (!readBuf_) readBuf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
      noteActivity();
      reading_ = true;
      r = co_await transport_->readSome(std::span<uint8_t>(readBuf_.get(), kReadChunk));
      reading_ = false;
    }
    if (!r || *r == 0) {
      bursting_ = false;
      session_.transportClosed();
      pump();
      if (!r) finish(r.error());
      break;
    }
    session_.receive(BytesView(readBuf_.get(), *r), yamux::Clock::now());
    // A short read found nothing more queued; after a long one, ask.
    bursting_ = *r >= kShortRead && transport_->readableNow();
    pump();
    // Readers filling their buffers look again: at what this read brought them, and whether
    // the next one follows at once.
    for (YamuxStream* s : fillers_) s->readWake_.cancel();
  }
  readBuf_.reset();
  finish(Error(ErrorKind::kEndOfStream, "connection closed"));
}

Task<void> YamuxConn::writeLoop([[maybe_unused]] std::shared_ptr<YamuxConn> self) {
  // The session's own chunks go to the transport without a copy; they belong to this loop
  // while the write is in flight, then their memory goes back to the session for reuse.
  std::vector<yamux::Session::OutgoingChunk> chunks;
  std::vector<BytesView> parts;
  while (session_.outgoingSize() > 0 && !transportClosed_) {
    noteActivity();
    session_.popOutgoing(chunks, kWriteChunk);
    parts.clear();
    for (const auto& c : chunks) parts.push_back(c.view());
    // Writers waiting for room in the queue can refill it while this write is in flight.
    pump();
    auto st = co_await transport_->writeGather(parts);
    session_.recycleOutgoing(chunks);
    if (!st) {
      session_.transportClosed();
      writing_ = false;
      pump();
      finish(st.error());
      co_return;
    }
    pump();
  }
  writing_ = false;
  if (session_.isClosed() && !transportClosed_) {
    transportClosed_ = true;
    transport_->close();
  }
}

Task<void> YamuxConn::timerLoop([[maybe_unused]] std::shared_ptr<YamuxConn> self) {
  while (!session_.isClosed()) {
    auto next = session_.nextTimeout();
    auto at = next ? *next : asio::steady_timer::time_point::max();
    if (readBuf_ || writing_ || session_.spareBytes() > 0) {
      at = std::min(at, lastActive_ + kBufferIdle);
    }
    timer_.expires_at(at);
    co_await timer_.async_wait(kUse);
    if (session_.isClosed()) break;
    const auto now = yamux::Clock::now();
    if (next && now >= *next) {
      session_.tick(now);
      pump();
    }
    releaseIdleBuffers(now);
  }
}

void YamuxConn::noteActivity() {
  lastActive_ = Clock::now();
  // The timer may sleep until a distant keep-alive; wake it to watch the buffers.
  if (lastActive_ + kBufferIdle < timer_.expiry()) timer_.cancel();
}

size_t YamuxConn::bufferBytes() const {
  return (readBuf_ ? kReadChunk : 0) + session_.spareBytes();
}

void YamuxConn::releaseIdleBuffers(Clock::time_point now) {
  if (now - lastActive_ < kBufferIdle) return;
  if (!reading_) readBuf_.reset();
  session_.releaseBuffers();
  if (!writing_) transport_->releaseBuffers();
  // A call still in flight after a quiet period keeps its buffer until the next one.
  if (readBuf_ || writing_) lastActive_ = now;
}

void YamuxConn::pump() {
  if (pumping_) return;
  pumping_ = true;
  while (auto e = session_.nextEvent()) dispatch(*e);
  pumping_ = false;
  if (!writing_ && session_.outgoingSize() > 0 && !transportClosed_) {
    writing_ = true;
    asio::co_spawn(ex_, writeLoop(shared_from_this()), asio::detached);
  }
  auto next = session_.nextTimeout();
  if (next && *next < timer_.expiry()) timer_.cancel();
  if (session_.isClosed() && !writing_ && !transportClosed_) {
    transportClosed_ = true;
    transport_->close();
  }
}

void YamuxConn::dispatch(const yamux::Event& e) {
  using K = yamux::Event::Kind;
  switch (e.kind) {
    case K::kInboundStream: {
      auto s = YamuxStream::make(shared_from_this(), e.stream);
      if (onInbound_) {
        onInbound_(std::move(s));
      }
      break;
    }
    case K::kReadable:
    case K::kWritable:
    case K::kRemoteClosed:
    case K::kStreamReset: {
      auto it = streams_.find(e.stream);
      if (it != streams_.end()) it->second->wake();
      break;
    }
    case K::kStreamCapacity:
      openWake_.cancel();
      break;
    case K::kPingRtt:
      if (onRtt_) onRtt_(e.rtt);
      break;
    case K::kGoAway:
      openWake_.cancel();
      break;
    case K::kSessionClosed:
      wakeAll();
      finish(e.error ? *e.error : Error(ErrorKind::kEndOfStream, "connection closed"));
      break;
  }
}

void YamuxConn::wakeAll() {
  for (auto& [id, s] : streams_) s->wake();
  openWake_.cancel();
}

void YamuxConn::finish(const Error& reason) {
  if (closed_) return;
  closed_ = true;
  wakeAll();
  timer_.cancel();
  if (onClosed_) {
    auto cb = std::move(onClosed_);
    onClosed_ = nullptr;
    cb(reason);
  }
  onInbound_ = nullptr;
}

Task<Result<std::shared_ptr<MuxedStream>>> YamuxConn::openStream() {
  for (;;) {
    if (closed_) co_return fail(ErrorKind::kUnavailable, "connection closed");
    auto id = session_.openStream();
    if (id) {
      auto s = YamuxStream::make(shared_from_this(), *id);
      pump();
      co_return s;
    }
    if (id.error().code() != yamux::make_error_code(yamux::Errc::kTooManyStreams)) {
      co_return fail(id.error());
    }
    if (!co_await waitWake(openWake_)) {
      co_return fail(ErrorKind::kCancelled, "open stream: cancelled");
    }
  }
}

void YamuxConn::close() {
  if (session_.isClosed()) return;
  session_.goAway(yamux::GoAwayCode::kNormal);
  // A normal GoAway lets streams finish; closing the connection means ending them now.
  if (!session_.isClosed()) session_.transportClosed();
  pump();
  if (!transportClosed_ && !writing_) {
    transportClosed_ = true;
    transport_->close();
  }
  finish(Error(ErrorKind::kCancelled, "connection closed locally"));
}

YamuxStream::YamuxStream(std::shared_ptr<YamuxConn> conn, uint32_t id)
    : conn_(std::move(conn)), id_(id), readWake_(conn_->ex_), writeWake_(conn_->ex_) {
  conn_->streams_[id_] = this;
}

std::shared_ptr<YamuxStream> YamuxStream::make(std::shared_ptr<YamuxConn> conn, uint32_t id) {
  auto ex = conn->ex_;
  // The last reference may go on any thread (a blocking handler's), but the connection's
  // stream table and session belong to its network thread: the stream is destroyed there,
  // at once when the last reference goes on that thread.
  return std::shared_ptr<YamuxStream>(new YamuxStream(std::move(conn), id), [ex](YamuxStream* p) {
    asio::dispatch(ex, [owned = std::unique_ptr<YamuxStream>(p)] {});
  });
}

YamuxStream::~YamuxStream() {
  conn_->streams_.erase(id_);
  std::erase(conn_->fillers_, this);
  if (!reset_) {
    conn_->session_.reset(id_);
    conn_->pump();
  }
}

void YamuxStream::wake() {
  readWake_.cancel();
  writeWake_.cancel();
}

void YamuxStream::unread(Bytes data) {
  if (data.empty()) return;
  if (unreadPos_ < unread_.size()) {
    data.insert(data.end(), unread_.begin() + static_cast<std::ptrdiff_t>(unreadPos_),
                unread_.end());
  }
  unread_ = std::move(data);
  unreadPos_ = 0;
}

Task<Result<size_t>> YamuxStream::readSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (unreadPos_ < unread_.size()) {
    const size_t n = std::min(buf.size(), unread_.size() - unreadPos_);
    std::memcpy(buf.data(), unread_.data() + unreadPos_, n);
    unreadPos_ += n;
    if (unreadPos_ == unread_.size()) {
      unread_.clear();
      unreadPos_ = 0;
    }
    co_return n;
  }
  for (;;) {
    if (reset_) co_return fail(ErrorKind::kUnavailable, "stream reset");
    auto r = conn_->session_.read(id_, buf, yamux::Clock::now());
    if (r && *r > 0) {
      size_t n = *r;
      if (n < buf.size()) n += co_await fillLent(buf.subspan(n));
      conn_->pump();
      if (conn_->meter_) conn_->meter_(true, protocol_, n);
      co_return n;
    }
    if (!r) {
      if (r.error().is(ErrorKind::kEndOfStream) &&
          r.error().code() != yamux::make_error_code(yamux::Errc::kTransportClosed)) {
        co_return size_t{0};
      }
      co_return fail(r.error());
    }
    // Bytes that arrive while we wait go straight into `buf`.
    conn_->session_.lendReadBuffer(id_, buf);
    if (!co_await waitWake(readWake_)) {
      // A cancelled read takes nothing: its caller may discard whatever it would return.
      conn_->session_.returnReadBuffer(id_);
      co_return fail(ErrorKind::kCancelled, "read cancelled");
    }
    size_t n = conn_->session_.takeReadBuffer(id_, yamux::Clock::now());
    if (n > 0) {
      n += co_await fillLent(buf.subspan(n));
      conn_->pump();
      if (conn_->meter_) conn_->meter_(true, protocol_, n);
      co_return n;
    }
  }
}

Task<size_t> YamuxStream::fillLent(std::span<uint8_t> rest) {
  // A burst rarely fits one transport read: while the connection keeps finding more input at
  // once, the rest of the buffer stays lent and takes what each read brings, so the caller
  // gets the burst in one call (one hand-off to a blocked thread instead of several) and the
  // bytes skip the stream's queue.
  size_t got = 0;
  while (!rest.empty() && conn_->bursting_ && !reset_) {
    if (!conn_->session_.lendReadBuffer(id_, rest)) break;
    conn_->fillers_.push_back(this);
    const bool woken = co_await waitWake(readWake_);
    std::erase(conn_->fillers_, this);
    const size_t n = conn_->session_.takeReadBuffer(id_, yamux::Clock::now());
    got += n;
    rest = rest.subspan(n);
    // Nothing for this stream in the last read: the burst was someone else's.
    if (!woken || n == 0) break;
  }
  co_return got;
}

Task<Status> YamuxStream::write(BytesView data) {
  while (!data.empty()) {
    if (reset_) co_return fail(ErrorKind::kUnavailable, "stream reset");
    auto r = conn_->session_.write(id_, data);
    if (!r) co_return fail(r.error());
    if (*r > 0) {
      if (conn_->meter_) conn_->meter_(false, protocol_, *r);
      data = data.subspan(*r);
      conn_->pump();
      continue;
    }
    if (!co_await waitWake(writeWake_)) co_return fail(ErrorKind::kCancelled, "write cancelled");
  }
  co_return Status{};
}

Task<Status> YamuxStream::closeWrite() {
  if (reset_) co_return fail(ErrorKind::kUnavailable, "stream reset");
  auto st = conn_->session_.closeWrite(id_);
  conn_->pump();
  co_return st;
}

void YamuxStream::close() {
  if (reset_) return;
  reset_ = true;
  conn_->session_.reset(id_);
  conn_->pump();
  wake();
}

}  // namespace p2p::net
