/*
 * Runs the yamux protocol for one connection without a socket or clock of its own: the caller
 * passes in received bytes and the time, then collects outgoing frames, events and the next
 * deadline. receive() parses frames and routes payload to stream buffers or a lent reader buffer,
 * while write() cuts data into frames on one shared outgoing queue. Flow control links the two
 * directions: reading grants the peer new window, and draining the queue wakes writers that came
 * up short. Erasing a stream or closing the session frees Stream objects, so pointers to them must
 * not outlive such a call.
 */
#include "p2p/net/yamux_session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace p2p::yamux {
namespace {

// Replies the peer asks for may exceed the outgoing cap by this much before they are dropped.
constexpr size_t kReplyReserve = 256 * 1024;

// Chunk sizes of the outgoing queue and of stream receive buffers.
constexpr size_t kOutMinChunk = 4 * 1024, kOutMaxChunk = 256 * 1024, kOutKeepChunk = 16 * 1024;
constexpr size_t kRecvMinChunk = 1024, kRecvMaxChunk = 64 * 1024, kRecvKeepChunk = 4 * 1024;
// Full-size receive chunks kept for reuse while data flows (1 MiB). The outgoing queue keeps
// as many as its cap can hold: writers refill it in bursts of up to half the cap.
constexpr size_t kRecvSpareChunks = 16;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kStreamReset:
        return "stream reset";
      case Errc::kStreamClosed:
        return "stream closed";
      case Errc::kUnknownStream:
        return "unknown stream";
      case Errc::kGoingAway:
        return "session going away";
      case Errc::kTooManyStreams:
        return "too many streams";
      case Errc::kStreamIdsExhausted:
        return "stream IDs exhausted";
      case Errc::kProtocolError:
        return "protocol error";
      case Errc::kRemoteGoAway:
        return "remote sent go away";
      case Errc::kLocalGoAway:
        return "sent go away";
      case Errc::kKeepAliveTimeout:
        return "keepalive timeout";
      case Errc::kTransportClosed:
        return "connection closed";
    }
    return "unknown yamux error";
  }
};

Error makeError(ErrorKind kind, Errc code, std::string message) {
  return Error(kind, "yamux: " + std::move(message), make_error_code(code));
}

// Raises settings that would break the arithmetic elsewhere. initialWindow may not fall below
// kInitialWindow because openStream() and acceptInbound() send the difference as an unsigned
// delta; a maxDataFrame of 0 would divide by zero in write(), and a maxOutgoingBytes of 0 would
// leave write() without room.
Config normalized(Config c) {
  c.initialWindow = std::max(c.initialWindow, kInitialWindow);
  c.maxWindow = std::max(c.maxWindow, c.initialWindow);
  c.maxDataFrame = std::max<uint32_t>(c.maxDataFrame, 1);
  c.maxOutgoingBytes = std::max<size_t>(c.maxOutgoingBytes, 1);
  c.autoTuneRttFactor = std::max<uint32_t>(c.autoTuneRttFactor, 1);
  return c;
}

}  // namespace

// One static instance serves the whole program, because std::error_code compares categories by
// address: with a second instance, equal codes would no longer match.
const std::error_category& errorCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

// --- ChunkQueue ---------------------------------------------------------------------------

namespace detail {

std::unique_ptr<uint8_t[]> ChunkPool::take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(chunkSize_);
  auto data = std::move(spare_.back());
  spare_.pop_back();
  return data;
}

void ChunkPool::give(std::unique_ptr<uint8_t[]> data) {
  if (spare_.size() < maxSpare_) spare_.push_back(std::move(data));
}

void ChunkQueue::drop(Chunk&& chunk) {
  if (pool_ != nullptr && chunk.cap == pool_->chunkSize()) pool_->give(std::move(chunk.data));
}

// Copies data to the tail, opening chunks as needed. hint is the number of bytes expected from
// here on, this data included, and sizes a new chunk so that the following pieces fit in it. With
// a 256 KiB maximum and an empty queue, 300 KiB with an equal hint fills one 256 KiB chunk, then a
// second one of 44 KiB.
void ChunkQueue::append(BytesView data, size_t hint) {
  size_ += data.size();
  // A kept empty chunk too small for what is coming is replaced, so that a large frame stays in
  // one piece for the driver.
  if (!chunks_.empty() && chunks_.back().tail == 0 &&
      chunks_.back().cap < std::min(std::max(hint, data.size()), maxChunk_)) {
    drop(std::move(chunks_.back()));
    chunks_.pop_back();
  }
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().tail == chunks_.back().cap) {
      size_t cap = std::clamp(std::max(hint, data.size()), minChunk_, maxChunk_);
      // Large chunks take the pool's size, so that they can be reused for any large frame.
      const bool pooled =
          pool_ != nullptr && cap > pool_->chunkSize() / 2 && cap <= pool_->chunkSize();
      // In the receive pool of 64 KiB chunks, a wanted 40 KiB is rounded up to 64 KiB and taken
      // from the pool, while 20 KiB gets its own allocation, since more than half of a pooled
      // chunk would lie unused.
      if (pooled) cap = pool_->chunkSize();
      auto mem = pooled ? pool_->take() : std::make_unique_for_overwrite<uint8_t[]>(cap);
      chunks_.push_back(Chunk{std::move(mem), cap, 0, 0});
    }
    Chunk& c = chunks_.back();
    const size_t k = std::min(data.size(), c.cap - c.tail);
    std::memcpy(c.data.get() + c.tail, data.data(), k);
    c.tail += k;
    data = data.subspan(k);
    hint = hint > k ? hint - k : 0;
  }
}

BytesView ChunkQueue::front() const {
  if (size_ == 0) return {};
  return chunks_.front().view();
}

void ChunkQueue::consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Chunk& c = chunks_.front();
    const size_t k = std::min(n, c.tail - c.head);
    c.head += k;
    n -= k;
    if (c.head == c.tail) {
      // The last chunk is rewound instead of freed when it is small, so a queue that keeps filling
      // and emptying reuses it. append() recognises this state by a tail of 0.
      if (chunks_.size() == 1 && c.cap <= keepChunk_) {
        c.head = c.tail = 0;
      } else {
        drop(std::move(c));
        chunks_.pop_front();
      }
    }
  }
}

size_t ChunkQueue::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    const BytesView f = front();
    const size_t k = std::min(f.size(), out.size() - done);
    std::memcpy(out.data() + done, f.data(), k);
    consume(k);
    done += k;
  }
  return done;
}

void ChunkQueue::prepend(BytesView data) {
  if (data.empty()) return;
  Chunk c{std::make_unique_for_overwrite<uint8_t[]>(data.size()), data.size(), 0, data.size()};
  std::memcpy(c.data.get(), data.data(), data.size());
  chunks_.push_front(std::move(c));
  size_ += data.size();
}

size_t ChunkQueue::popChunks(std::vector<Chunk>& out, size_t maxBytes) {
  size_t moved = 0;
  while (size_ > moved) {
    Chunk& c = chunks_.front();
    const size_t n = c.tail - c.head;
    // The first chunk goes out even if it alone exceeds maxBytes, or the queue could never drain.
    // With chunks of 200 KiB and 100 KiB and a limit of 256 KiB, only the first is moved.
    if (moved > 0 && moved + n > maxBytes) break;
    moved += n;
    if (n > 0) out.push_back(std::move(c));
    chunks_.pop_front();
  }
  size_ -= moved;
  return moved;
}

void ChunkQueue::recycle(Chunk&& chunk) { drop(std::move(chunk)); }

void ChunkQueue::clear() {
  chunks_.clear();
  size_ = 0;
}

}  // namespace detail

// --- Stream -------------------------------------------------------------------------------

struct Session::Stream {
  // Inbound streams start as acknowledged because acceptInbound() sends the ACK at once; unacked_
  // therefore counts outbound streams only.
  Stream(uint32_t id, bool outbound, uint32_t window, TimePoint now, detail::ChunkPool* pool)
      : buffer(kRecvMinChunk, kRecvMaxChunk, kRecvKeepChunk, pool),
        id(id),
        outbound(outbound),
        acked(!outbound),
        recvWindow(window),
        recvCredit(window),
        lastUpdate(now) {}

  detail::ChunkQueue buffer;
  uint32_t id;
  bool outbound;
  bool acked;
  // Starts at the protocol default; a larger window of the peer arrives as the delta of its SYN or
  // ACK window update and is added in handleStreamFrame().
  uint32_t sendWindow = kInitialWindow;
  uint32_t recvWindow;   // the window we grant
  uint32_t recvCredit;   // bytes the peer may still send; recvCredit + buffered <= recvWindow
  TimePoint lastUpdate;  // of our last window update, for auto-tuning
  bool localFin = false;
  bool remoteFin = false;
  bool remoteReset = false;
  uint32_t resetCode = 0;
  std::span<uint8_t> lent;      // a waiting reader's buffer (lendReadBuffer)
  size_t lentFilled = 0;        // bytes delivered into it
  bool readableQueued = false;  // a kReadable event waits in the queue
  bool wantWrite = false;       // a write came up short; kWritable is due
  bool queueWaiting = false;    // listed in queueWaiters_
};

// --- Session ------------------------------------------------------------------------------

Session::Session(Role role, TimePoint now, Config config)
    : role_(role),
      config_(normalized(config)),
      recvPool_(kRecvMaxChunk, kRecvSpareChunks),
      outPool_(kOutMaxChunk, config_.maxOutgoingBytes / kOutMaxChunk + 1),
      out_(kOutMinChunk, kOutMaxChunk, kOutKeepChunk, &outPool_),
      nextId_(role == Role::kClient ? 1 : 2),
      now_(now),
      lastReceive_(now),
      nextPing_(now) {
  // An early ping gives auto-tuning a round-trip time, as the go and js implementations do.
  if (config_.keepAliveInterval > Clock::duration::zero()) sendPing(now);
}

Session::~Session() = default;

Session::Stream* Session::find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Session::isLocalId(uint32_t id) const { return (id % 2 == 1) == (role_ == Role::kClient); }

Error Session::sessionError() const {
  return closeReason_ ? *closeReason_
                      : makeError(ErrorKind::kUnavailable, Errc::kTransportClosed, "closed");
}

// Tells a finished stream from one that never existed by the highest ID seen on its side. On a
// client with nextId_ at 5, stream 3 is reported as closed and stream 7 as unknown.
Error Session::closedStreamError(uint32_t id) const {
  const bool issued = isLocalId(id) ? id != 0 && id < nextId_ : id != 0 && id <= highestInbound_;
  if (!issued) {
    return makeError(ErrorKind::kNotFound, Errc::kUnknownStream,
                     "unknown stream " + std::to_string(id));
  }
  return makeError(ErrorKind::kEndOfStream, Errc::kStreamClosed,
                   "stream " + std::to_string(id) + " closed");
}

// --- input --------------------------------------------------------------------------------

void Session::receive(BytesView data, TimePoint now) {
  now_ = std::max(now_, now);
  if (isClosed() || data.empty()) return;
  lastReceive_ = now_;
  while (!data.empty() && !isClosed()) {
    // Input may be split anywhere, so payloadLeft_ and headerLen_ carry a half-received frame over
    // to the next call. A header that comes as 5 bytes in one call and 7 in the next is joined in
    // header_.
    if (payloadLeft_ > 0) {
      const size_t k = std::min<size_t>(payloadLeft_, data.size());
      deliver(data.first(k));
      data = data.subspan(k);
      payloadLeft_ -= static_cast<uint32_t>(k);
      if (payloadLeft_ == 0) finishPayload();
      continue;
    }
    const uint8_t* raw = header_.data();
    if (headerLen_ == 0 && data.size() >= kHeaderSize) {
      raw = data.data();  // the common case: a whole header in the input, no copy
      data = data.subspan(kHeaderSize);
    } else {
      const size_t k = std::min(kHeaderSize - headerLen_, data.size());
      std::memcpy(header_.data() + headerLen_, data.data(), k);
      headerLen_ += k;
      data = data.subspan(k);
      if (headerLen_ < kHeaderSize) break;
      headerLen_ = 0;
    }
    auto h = decodeHeader(std::span<const uint8_t, kHeaderSize>(raw, kHeaderSize));
    if (!h) {
      closeSession(
          Error(ErrorKind::kProtocol, h.error().message(), make_error_code(Errc::kProtocolError)),
          GoAwayCode::kProtocolError);
      break;
    }
    handleHeader(*h);
  }
}

void Session::handleHeader(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      return handlePing(h);
    case FrameType::kGoAway:
      return handleGoAway(h);
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return handleStreamFrame(h);
  }
}

// Handles the opening, acknowledgement and reset flags first, then the window delta or the
// payload. s becomes null when the rest of the frame is to be ignored, but the payload of such a
// data frame must still be counted in payloadLeft_ and skipped, or its bytes would be parsed as
// the next header.
void Session::handleStreamFrame(const FrameHeader& h) {
  const uint32_t id = h.streamId;
  if (id == 0) return protocolError("stream frame on the session ID 0");

  Stream* s = nullptr;
  if (h.has(kFlagSyn)) {
    if (isLocalId(id)) {
      return protocolError("peer opened stream " + std::to_string(id) +
                           " with our parity (both sides are clients?)");
    }
    if (streams_.contains(id)) return protocolError("duplicate stream " + std::to_string(id));
    // A stream opened together with its reset has nothing to accept.
    if (!h.has(kFlagRst)) s = acceptInbound(id);
  } else {
    s = find(id);
  }
  // Frames for streams we no longer (or never) know are ignored, as go, rust and js do: after a
  // local reset the peer may still have frames in flight.

  if (s != nullptr) {
    if (h.has(kFlagAck) && !s->acked) {
      s->acked = true;
      --unacked_;
      checkOpenCapacity();
    }
    if (h.has(kFlagRst)) {
      // yamux: the length of a window update carrying RST is the error code.
      remoteReset(*s, h.type == FrameType::kWindowUpdate ? h.length : 0);
      s = nullptr;
    } else if (s->remoteReset) {
      s = nullptr;
    }
  }

  if (h.type == FrameType::kWindowUpdate) {
    if (s == nullptr) return;
    const uint64_t window = uint64_t{s->sendWindow} + h.length;
    s->sendWindow = static_cast<uint32_t>(std::min<uint64_t>(window, UINT32_MAX));
    if (h.length > 0) sendWindowOpened(*s);
    if (h.has(kFlagFin)) remoteFin(*s);
    return;
  }

  // Data: the payload follows. Data after the peer's FIN is dropped.
  if (s != nullptr && s->remoteFin) s = nullptr;
  if (s != nullptr && h.length > s->recvCredit) {
    return protocolError("stream " + std::to_string(id) + " exceeded its receive window (" +
                         std::to_string(h.length) + " > " + std::to_string(s->recvCredit) + ")");
  }
  // Nothing we drop can legitimately be larger than the largest window we ever grant.
  if (s == nullptr && h.length > config_.maxWindow) {
    return protocolError("data frame of " + std::to_string(h.length) + " bytes exceeds any window");
  }
  payloadLeft_ = h.length;
  payloadStream_ = s != nullptr ? id : 0;
  payloadFin_ = s != nullptr && h.has(kFlagFin);
  if (payloadLeft_ == 0) finishPayload();
}

// Registers a stream the peer opened, or refuses it with an RST and returns null, which makes the
// caller skip the frame's payload. highestInbound_ moves up even for a refused new ID, so the same
// ID cannot be accepted later. pendingAccepts_ counts streams whose event was not fetched yet,
// which bounds what piles up behind a slow caller.
Session::Stream* Session::acceptInbound(uint32_t id) {
  const FrameHeader refuse{FrameType::kWindowUpdate, kFlagRst, id, 0};
  // IDs are never reused: a SYN for an ID at or below the highest seen is not a new stream.
  if (id <= highestInbound_) {
    sendReply(refuse);
    return nullptr;
  }
  highestInbound_ = id;
  if (localGoAway_ || inbound_ >= config_.maxInboundStreams ||
      pendingAccepts_ >= config_.acceptBacklog) {
    sendReply(refuse);
    return nullptr;
  }
  auto stream = std::make_unique<Stream>(id, false, config_.initialWindow, now_, &recvPool_);
  Stream* s = stream.get();
  streams_.emplace(id, std::move(stream));
  ++inbound_;
  ++pendingAccepts_;
  windowTotal_ += s->recvWindow;
  // Accept at once, as go does on Accept: the ACK carries the window beyond the default.
  sendFrame({FrameType::kWindowUpdate, kFlagAck, id, s->recvWindow - kInitialWindow});
  queueEvent({Event::Kind::kInboundStream, id});
  return s;
}

// Stores one piece of the current frame's payload. payloadLeft_ still includes this piece, so the
// hint lets the buffer reserve room for the whole frame: with nothing queued or lent, 16 KiB
// received of a 64 KiB frame allocates one 64 KiB chunk that the following pieces fill.
void Session::deliver(BytesView payload) {
  if (payloadStream_ == 0) return;
  Stream* s = find(payloadStream_);
  if (s == nullptr || s->remoteReset) {
    payloadStream_ = 0;  // reset or dropped locally while the frame was arriving
    return;
  }
  s->recvCredit -= static_cast<uint32_t>(payload.size());
  size_t hint = payloadLeft_;
  // A waiting reader's buffer takes the bytes first, as long as nothing is queued before them.
  if (s->lentFilled < s->lent.size() && s->buffer.empty()) {
    const size_t k = std::min(payload.size(), s->lent.size() - s->lentFilled);
    std::memcpy(s->lent.data() + s->lentFilled, payload.data(), k);
    s->lentFilled += k;
    payload = payload.subspan(k);
    hint -= k;
  }
  if (!payload.empty()) {
    s->buffer.append(payload, hint);
    buffered_ += payload.size();
  }
  // One kReadable covers the bytes that arrive until nextEvent() hands it out, so many small
  // frames do not flood the event queue.
  if (!s->readableQueued) {
    s->readableQueued = true;
    queueEvent({Event::Kind::kReadable, s->id});
  }
}

// Runs after the last payload byte, so a FIN on a data frame takes effect behind its data. The
// stream is looked up again because a local reset may have removed it in the meantime.
void Session::finishPayload() {
  if (payloadFin_ && payloadStream_ != 0) {
    if (Stream* s = find(payloadStream_); s != nullptr && !s->remoteReset) remoteFin(*s);
  }
  payloadStream_ = 0;
  payloadFin_ = false;
}

void Session::remoteFin(Stream& s) {
  if (s.remoteFin) return;
  s.remoteFin = true;
  queueEvent({Event::Kind::kRemoteClosed, s.id});
  maybeFinish(s);
}

// Discards unread data and drops the lent span, so nothing more is written to the reader's memory.
// The stream stays in the table so that the next call on it can report the code; setting acked
// here keeps erase() from lowering unacked_ a second time.
void Session::remoteReset(Stream& s, uint32_t code) {
  if (s.remoteReset) return;
  s.remoteReset = true;
  s.resetCode = code;
  buffered_ -= s.buffer.size();
  s.buffer.clear();
  s.lent = {};
  s.lentFilled = 0;
  s.wantWrite = false;
  if (!s.acked) {  // a refused open frees its slot
    s.acked = true;
    --unacked_;
    checkOpenCapacity();
  }
  queueEvent({Event::Kind::kStreamReset, s.id, code});
}

void Session::handlePing(const FrameHeader& h) {
  if (h.has(kFlagSyn)) {
    sendReply({FrameType::kPing, kFlagAck, 0, h.length});
    return;
  }
  // Answers we did not ask for are ignored.
  if (h.has(kFlagAck) && pingSent_ && h.length == pingId_) {
    const Clock::duration sample = now_ - *pingSent_;
    pingSent_.reset();
    rtt_ = rtt_ ? (*rtt_ + sample) / 2 : sample;
    queueEvent({Event::Kind::kPingRtt, 0, 0, sample});
  }
}

// A normal go-away only stops us from opening streams, which openStream() checks through
// remoteGoAway_; existing ones go on. Another code closes the session, with no frame sent in
// return.
void Session::handleGoAway(const FrameHeader& h) {
  if (remoteGoAway_) return;
  remoteGoAway_ = true;
  queueEvent({Event::Kind::kGoAway, 0, h.length});
  if (h.length != static_cast<uint32_t>(GoAwayCode::kNormal)) {
    closeSession(makeError(ErrorKind::kUnavailable, Errc::kRemoteGoAway,
                           "remote sent go away, code " + std::to_string(h.length)),
                 std::nullopt);
  }
}

void Session::transportClosed() {
  // Cleared ahead of the closed check, because a session that has already closed may still hold
  // its GoAway frame here.
  out_.clear();  // nothing can be sent any more
  outPool_.clear();
  queueWaiters_.clear();
  if (isClosed()) return;
  if (localGoAway_ || remoteGoAway_) {
    closeSession(makeError(ErrorKind::kEndOfStream, Errc::kTransportClosed, "session closed"),
                 std::nullopt);
  } else {
    closeSession(makeError(ErrorKind::kUnexpectedEof, Errc::kTransportClosed, "connection closed"),
                 std::nullopt);
  }
}

// Received data counts as a sign of life: with a timeout of 10 s, a ping sent at 0 s and data at 7
// s, the session times out at 17 s, not at 10 s. A new ping goes out only when none is waiting for
// its answer.
void Session::tick(TimePoint now) {
  now_ = std::max(now_, now);
  if (isClosed()) return;
  if (pingSent_ && config_.pingTimeout > Clock::duration::zero() &&
      now_ - std::max(*pingSent_, lastReceive_) >= config_.pingTimeout) {
    closeSession(makeError(ErrorKind::kTimeout, Errc::kKeepAliveTimeout, "keepalive timeout"),
                 std::nullopt);
    return;
  }
  if (!pingSent_ && config_.keepAliveInterval > Clock::duration::zero() && now_ >= nextPing_) {
    sendPing(now_);
  }
}

// Follows the same conditions as tick(). Received data and ping answers move the deadline, so a
// value fetched before receive() may be out of date after it.
std::optional<TimePoint> Session::nextTimeout() const {
  if (isClosed()) return std::nullopt;
  if (pingSent_) {
    if (config_.pingTimeout <= Clock::duration::zero()) return std::nullopt;
    return std::max(*pingSent_, lastReceive_) + config_.pingTimeout;
  }
  if (config_.keepAliveInterval > Clock::duration::zero()) return nextPing_;
  return std::nullopt;
}

// --- output -------------------------------------------------------------------------------

void Session::sendFrame(const FrameHeader& h) { out_.append(encodeHeader(h)); }

// For frames the peer can provoke at will, ping answers and refused opens: sendFrame() has no
// limit, so without this check a peer that does not read could grow the queue endlessly.
void Session::sendReply(const FrameHeader& h) {
  if (out_.size() < config_.maxOutgoingBytes + kReplyReserve) sendFrame(h);
}

void Session::consumeOutgoing(size_t n) {
  out_.consume(n);
  afterOutputDrained();
}

size_t Session::readOutgoing(std::span<uint8_t> out) {
  const size_t n = out_.read(out);
  afterOutputDrained();
  return n;
}

Bytes Session::takeOutgoing() {
  Bytes all(out_.size());
  out_.read(all);
  afterOutputDrained();
  return all;
}

// Moves whole chunks out, so the caller owns their memory and their bytes stop counting against
// the cap; writers may thus be woken before the chunks are sent. recycleOutgoing() brings the
// memory back.
size_t Session::popOutgoing(std::vector<OutgoingChunk>& out, size_t maxBytes) {
  const size_t n = out_.popChunks(out, maxBytes);
  afterOutputDrained();
  return n;
}

void Session::recycleOutgoing(std::vector<OutgoingChunk>& chunks) {
  // A closed session sends nothing more, so there is nothing to keep memory for.
  if (!isClosed()) {
    for (auto& c : chunks) out_.recycle(std::move(c));
  }
  chunks.clear();
}

void Session::releaseBuffers() {
  recvPool_.clear();
  outPool_.clear();
}

void Session::afterOutputDrained() {
  // Writers wait until the queue is down to half its cap, so they wake for a sizeable refill and
  // not for each few bytes sent. With a cap of 1 MiB the events come at 512 KiB or less.
  if (queueWaiters_.empty() || out_.size() > config_.maxOutgoingBytes / 2) return;
  for (uint32_t id : queueWaiters_) {
    Stream* s = find(id);
    if (s == nullptr) continue;
    s->queueWaiting = false;
    if (s->wantWrite && s->sendWindow > 0) {
      s->wantWrite = false;
      queueEvent({Event::Kind::kWritable, id});
    }
  }
  queueWaiters_.clear();
}

std::optional<Event> Session::nextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  if (e.kind == Event::Kind::kInboundStream && pendingAccepts_ > 0) --pendingAccepts_;
  if (e.kind == Event::Kind::kReadable) {
    if (Stream* s = find(e.stream)) s->readableQueued = false;
  }
  return e;
}

// --- streams ------------------------------------------------------------------------------

Result<uint32_t> Session::openStream() {
  if (isClosed()) return p2p::fail(sessionError());
  if (localGoAway_ || remoteGoAway_) {
    return p2p::fail(makeError(ErrorKind::kUnavailable, Errc::kGoingAway, "session is going away"));
  }
  if (outbound_ >= config_.maxOutboundStreams || unacked_ >= config_.maxUnackedStreams) {
    // Remembers the refusal so that checkOpenCapacity() queues one kStreamCapacity event when a
    // slot frees; without a refused attempt no event is raised.
    openBlocked_ = true;
    return p2p::fail(makeError(ErrorKind::kResourceLimit, Errc::kTooManyStreams,
                               unacked_ >= config_.maxUnackedStreams
                                   ? "too many streams waiting for the peer's acknowledgement"
                                   : "too many outbound streams"));
  }
  if (nextId_ > std::numeric_limits<uint32_t>::max()) {
    return p2p::fail(
        makeError(ErrorKind::kResourceLimit, Errc::kStreamIdsExhausted, "stream IDs exhausted"));
  }
  const auto id = static_cast<uint32_t>(nextId_);
  nextId_ += 2;
  auto stream = std::make_unique<Stream>(id, true, config_.initialWindow, now_, &recvPool_);
  windowTotal_ += stream->recvWindow;
  // yamux: the SYN rides on a window update granting the window beyond the default (0 when we
  // keep the default, exactly what js sends).
  sendFrame({FrameType::kWindowUpdate, kFlagSyn, id, stream->recvWindow - kInitialWindow});
  streams_.emplace(id, std::move(stream));
  ++outbound_;
  ++unacked_;
  return id;
}

// Reports a peer's reset once and forgets the stream: a second call with the same ID gets
// closedStreamError(). The code is copied first, since erase() frees the Stream. The ID has to be
// in the table.
Error Session::takeResetError(uint32_t id) {
  const uint32_t code = find(id)->resetCode;
  erase(id);
  return makeError(ErrorKind::kUnavailable, Errc::kStreamReset,
                   "stream reset by peer, code " + std::to_string(code));
}

// Accepts as much as the peer's window and the queue allow and returns that count, which may be 0.
// After a short count the caller waits for kWritable and passes the rest again. With a window of
// 100 KiB, 60 KiB of room and 200 KiB of data, 60 KiB are taken.
Result<size_t> Session::write(uint32_t id, BytesView data) {
  if (isClosed()) return p2p::fail(sessionError());
  Stream* s = find(id);
  if (s == nullptr) return p2p::fail(closedStreamError(id));
  if (s->remoteReset) return p2p::fail(takeResetError(id));
  if (s->localFin) {
    return p2p::fail(makeError(ErrorKind::kEndOfStream, Errc::kStreamClosed,
                               "write after close of stream " + std::to_string(id)));
  }
  const size_t room =
      out_.size() < config_.maxOutgoingBytes ? config_.maxOutgoingBytes - out_.size() : 0;
  const size_t byWindow = std::min<size_t>(data.size(), s->sendWindow);
  const size_t n = std::min(byWindow, room);
  if (n < data.size()) {
    s->wantWrite = true;
    if (room < byWindow && !s->queueWaiting) {
      s->queueWaiting = true;
      queueWaiters_.push_back(id);
    }
  }
  // Rounds up, as total has to include a header for each frame. With frames of 64 KiB, 100000
  // bytes give 2 frames and a total of 100024; after the first frame 34476 remain, the second
  // header and its 34464 bytes. Passed as the hint, this keeps the burst in one chunk where it
  // fits.
  const size_t frames = (n + config_.maxDataFrame - 1) / config_.maxDataFrame;
  size_t total = n + frames * kHeaderSize;
  for (size_t off = 0; off < n;) {
    const auto k = static_cast<uint32_t>(std::min<size_t>(n - off, config_.maxDataFrame));
    out_.append(encodeHeader({FrameType::kData, 0, id, k}), total);
    out_.append(data.subspan(off, k), total - kHeaderSize);
    total -= kHeaderSize + k;
    off += k;
  }
  s->sendWindow -= static_cast<uint32_t>(n);
  return n;
}

// A result of 0 means that nothing is there yet, while the end of the stream is the kStreamClosed
// error, given only once the buffer is empty. A reset is reported ahead of both, as it has already
// discarded the buffer.
Result<size_t> Session::read(uint32_t id, std::span<uint8_t> out, TimePoint now) {
  now_ = std::max(now_, now);
  if (isClosed()) return p2p::fail(sessionError());
  Stream* s = find(id);
  if (s == nullptr) return p2p::fail(closedStreamError(id));
  if (s->remoteReset) return p2p::fail(takeResetError(id));
  if (s->buffer.empty() && s->remoteFin) {
    return p2p::fail(makeError(ErrorKind::kEndOfStream, Errc::kStreamClosed,
                               "end of stream " + std::to_string(id)));
  }
  const size_t n = s->buffer.read(out);
  buffered_ -= n;
  if (n > 0) {
    maybeSendWindowUpdate(*s, now_);
    maybeFinish(*s);
  }
  return n;
}

// Lets deliver() write arriving bytes straight into the caller's memory, which must stay valid
// until takeReadBuffer() or returnReadBuffer() ends the loan. Refused while bytes are buffered,
// because new ones would overtake them; the caller has to read() those first.
bool Session::lendReadBuffer(uint32_t id, std::span<uint8_t> buf) {
  Stream* s = find(id);
  if (s == nullptr || s->remoteReset || s->remoteFin || !s->buffer.empty()) return false;
  s->lent = buf;
  s->lentFilled = 0;
  return true;
}

// Ends the loan and counts its bytes as read: they lowered recvCredit but are not in the buffer,
// so maybeSendWindowUpdate() can grant them anew. A stream finished on both sides was kept only
// for these bytes and is erased here once its buffer is empty too.
size_t Session::takeReadBuffer(uint32_t id, TimePoint now) {
  now_ = std::max(now_, now);
  Stream* s = find(id);
  if (s == nullptr) return 0;
  const size_t n = s->lentFilled;
  s->lent = {};
  s->lentFilled = 0;
  if (n > 0) {
    maybeSendWindowUpdate(*s, now_);
    maybeFinish(*s);
  }
  return n;
}

// Ends the loan without reading. The bytes go to the front, because whatever is in the buffer
// arrived after them, and as they stay unread no window is granted.
void Session::returnReadBuffer(uint32_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  const BytesView got(s->lent.data(), s->lentFilled);
  s->buffer.prepend(got);
  buffered_ += got.size();
  s->lent = {};
  s->lentFilled = 0;
}

// held is what the peer may still send plus what waits unread, so recvWindow - held is what the
// application took since the last update. With a 256 KiB window and 128 KiB read, held is 128 KiB
// and the update grants 128 KiB; if tuning doubles the window to 512 KiB, it grants 384 KiB.
void Session::maybeSendWindowUpdate(Stream& s, TimePoint now) {
  if (s.remoteFin) return;
  const uint64_t held = uint64_t{s.recvCredit} + s.buffer.size();
  if (held >= s.recvWindow) return;
  // Like go and rust: update once half the window is used up, not for every read.
  if (s.recvWindow - held < s.recvWindow / 2) return;
  // Auto-tuning: when the peer used half the window within a few round trips the window is
  // smaller than the bandwidth-delay product, so grant twice as much.
  if (rtt_ && s.recvWindow < config_.maxWindow &&
      now - s.lastUpdate < *rtt_ * config_.autoTuneRttFactor) {
    const uint64_t want = std::min<uint64_t>(uint64_t{s.recvWindow} * 2, config_.maxWindow);
    // The windows of all streams together are limited too: growth gets what is left of
    // maxSessionWindow, perhaps nothing, and the plain update still goes out.
    const uint64_t room =
        windowTotal_ < config_.maxSessionWindow ? config_.maxSessionWindow - windowTotal_ : 0;
    const uint64_t grow = std::min(want - s.recvWindow, room);
    s.recvWindow += static_cast<uint32_t>(grow);
    windowTotal_ += grow;
  }
  const auto delta = static_cast<uint32_t>(s.recvWindow - held);
  s.lastUpdate = now;
  s.recvCredit += delta;
  sendFrame({FrameType::kWindowUpdate, 0, s.id, delta});
}

Status Session::closeWrite(uint32_t id) {
  if (isClosed()) return p2p::fail(sessionError());
  Stream* s = find(id);
  if (s == nullptr) return p2p::fail(closedStreamError(id));
  if (s->remoteReset) return p2p::fail(takeResetError(id));
  if (s->localFin) return {};
  s->localFin = true;
  s->wantWrite = false;
  // The frame joins the same queue as the data, so the FIN follows the bytes write() accepted;
  // what a short write left over can no longer be sent.
  sendFrame({FrameType::kWindowUpdate, kFlagFin, id, 0});
  maybeFinish(*s);
  return {};
}

void Session::reset(uint32_t id, uint32_t code) {
  if (isClosed()) return;
  Stream* s = find(id);
  if (s == nullptr) return;
  // Nothing to abort when the peer already reset it or both sides finished cleanly.
  if (!s->remoteReset && !(s->localFin && s->remoteFin)) {
    sendFrame({FrameType::kWindowUpdate, kFlagRst, id, code});
  }
  erase(id);
}

std::optional<StreamInfo> Session::streamInfo(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  const Stream& s = *it->second;
  return StreamInfo{s.outbound,  s.acked,    s.buffer.size(), s.sendWindow, s.recvWindow,
                    s.remoteFin, s.localFin, s.remoteReset,   s.resetCode};
}

// With the queue at its cap the event is left to afterOutputDrained(), or the writer would wake
// only to find no room.
void Session::sendWindowOpened(Stream& s) {
  if (!s.wantWrite || s.sendWindow == 0 || s.localFin) return;
  if (out_.size() < config_.maxOutgoingBytes) {
    s.wantWrite = false;
    queueEvent({Event::Kind::kWritable, s.id});
  } else if (!s.queueWaiting) {
    s.queueWaiting = true;
    queueWaiters_.push_back(s.id);
  }
}

// Frees the stream once both sides have finished and the application has taken every byte, lent
// ones included. s may be invalid afterwards, so callers make this their last step on it.
void Session::maybeFinish(Stream& s) {
  if (s.localFin && s.remoteFin && s.buffer.empty() && s.lentFilled == 0) erase(s.id);
}

void Session::erase(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = *it->second;
  if (s.outbound) {
    --outbound_;
    if (!s.acked) --unacked_;
  } else {
    --inbound_;
  }
  windowTotal_ -= s.recvWindow;
  buffered_ -= s.buffer.size();
  streams_.erase(it);
  checkOpenCapacity();
}

void Session::checkOpenCapacity() {
  if (openBlocked_ && outbound_ < config_.maxOutboundStreams &&
      unacked_ < config_.maxUnackedStreams) {
    openBlocked_ = false;
    queueEvent({Event::Kind::kStreamCapacity});
  }
}

// --- session ------------------------------------------------------------------------------

void Session::sendPing(TimePoint now) {
  pingId_ = nextPingId_++;
  pingSent_ = now;
  nextPing_ = now + config_.keepAliveInterval;
  sendFrame({FrameType::kPing, kFlagSyn, 0, pingId_});
}

bool Session::ping(TimePoint now) {
  now_ = std::max(now_, now);
  if (isClosed() || pingSent_) return false;
  sendPing(now_);
  return true;
}

// kNormal leaves the session open so that running streams can finish, while openStream() and
// acceptInbound() refuse new ones. Another code ends everything at once.
void Session::goAway(GoAwayCode code) {
  if (isClosed()) return;
  if (code != GoAwayCode::kNormal) {
    closeSession(makeError(ErrorKind::kUnavailable, Errc::kLocalGoAway,
                           "sent go away, code " + std::to_string(static_cast<uint32_t>(code))),
                 code);
    return;
  }
  if (localGoAway_) return;
  localGoAway_ = true;
  sendFrame({FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code)});
}

void Session::protocolError(std::string message) {
  closeSession(makeError(ErrorKind::kProtocol, Errc::kProtocolError, std::move(message)),
               GoAwayCode::kProtocolError);
}

// Ends the session once; a later call changes nothing, so the first reason stays. out_ is left
// alone so that the GoAway can still be fetched and sent. Streams go without events of their own:
// kSessionClosed stands for all of them, and reads and writes then fail with sessionError().
// Stream pointers are invalid afterwards, which is why handleStreamFrame() returns right after
// protocolError().
void Session::closeSession(Error error, std::optional<GoAwayCode> send) {
  if (isClosed()) return;
  if (send) {
    localGoAway_ = true;
    sendFrame({FrameType::kGoAway, 0, 0, static_cast<uint32_t>(*send)});
  }
  closeReason_ = error;
  streams_.clear();
  recvPool_.clear();
  queueWaiters_.clear();
  inbound_ = outbound_ = unacked_ = 0;
  windowTotal_ = 0;
  buffered_ = 0;
  payloadLeft_ = 0;
  payloadStream_ = 0;
  payloadFin_ = false;
  pingSent_.reset();
  queueEvent({Event::Kind::kSessionClosed, 0, 0, {}, std::move(error)});
}

}  // namespace p2p::yamux
