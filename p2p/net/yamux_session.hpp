// A yamux session (/yamux/1.0.0) as a sans-I/O state machine: it never touches a socket, a
// timer or a thread. A driver feeds it the bytes that arrived, drains the bytes it wants sent,
// reports time, and turns its events into wake-ups of stream readers and writers.
//
//   Session s(Role::kClient, Clock::now());        // the dialer is the client (odd stream IDs)
//   on bytes from the connection:  s.receive(bytes, Clock::now());  pump();
//   on end of the connection:      s.transportClosed();              pump();
//   when s.nextTimeout() passes:   s.tick(Clock::now());             pump();
//   after any stream call (openStream, write, read, closeWrite, reset, goAway):  pump();
//
//   pump():
//     while (auto ev = s.nextEvent()) dispatch(*ev);       // wake readers, writers, acceptors
//     if (!writeInFlight && s.outgoingSize() > 0) {        // one write to the connection at a time
//       BytesView v = s.peekOutgoing();                    // valid until consumed
//       start writing v; when done: s.consumeOutgoing(v.size()); pump();
//     }                                                    // (or copy out with readOutgoing(),
//                                                          // or write popOutgoing()'s chunks and
//                                                          // give them back: recycleOutgoing())
//     re-arm the timer at s.nextTimeout();
//     if (s.isClosed() && s.outgoingSize() == 0) close the connection;
//
// Stream IDs come from openStream() and kInboundStream events. The driver gives each one back
// with reset() when it drops the stream; reset() of a stream that already finished cleanly sends
// nothing. A stream also ends by itself once both sides sent FIN and its buffer is drained.
//
// Flow control: write() takes at most the stream's send window (and what fits under the
// outgoing cap); after a short write wait for kWritable. Received data is buffered per stream up
// to the receive window we granted; read() frees window and sends window updates, doubling the
// window (up to Config::maxWindow) when updates follow each other within a few round trips.
// A reader that finds nothing may lend its buffer (lendReadBuffer): arriving data then goes
// straight into it, one copy fewer.
//
// Memory stays bounded: stream buffers by their windows and the session-wide window budget,
// the outgoing queue by Config::maxOutgoingBytes plus a small reserve for replies the peer asks
// for, the event queue by the number of streams, and the spare chunks kept for reuse by what
// the queues held at their peak (released with releaseBuffers()).
//
// Not thread-safe: one driver (or strand) owns the session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/net/yamux_frame.hpp"

namespace p2p::yamux {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The client (the dialer of the connection) opens odd stream IDs, the server even ones.
enum class Role { kClient, kServer };

// Codes carried in Error::code() of the errors this session returns.
enum class Errc {
  kStreamReset = 1,     // the peer reset the stream (kUnavailable)
  kStreamClosed,        // write after closeWrite, or use of a finished stream (kEndOfStream)
  kUnknownStream,       // an ID this session never opened nor accepted (kNotFound)
  kGoingAway,           // a GoAway was sent or received: no new streams (kUnavailable)
  kTooManyStreams,      // a stream limit refused openStream (kResourceLimit)
  kStreamIdsExhausted,  // all 2^31 stream IDs of our side were used (kResourceLimit)
  kProtocolError,       // the peer broke the protocol; we sent GoAway(protocol error) (kProtocol)
  kRemoteGoAway,        // the peer ended the session with an error code (kUnavailable)
  kLocalGoAway,         // we ended the session with goAway(code != normal) (kUnavailable)
  kKeepAliveTimeout,    // a ping went unanswered while nothing arrived (kTimeout)
  kTransportClosed,     // the connection underneath ended (kEndOfStream / kUnexpectedEof)
};

const std::error_category& errorCategory();
std::error_code make_error_code(Errc e);

struct Config {
  static constexpr uint32_t kDefaultInitialWindow = kInitialWindow;
  static constexpr uint32_t kDefaultMaxWindow = 16 * 1024 * 1024;
  // Sum of all receive windows of a session; auto-tuning stops growing windows beyond it.
  static constexpr uint64_t kDefaultMaxSessionWindow = uint64_t{1} << 30;
  static constexpr size_t kDefaultMaxInboundStreams = 1000;
  static constexpr size_t kDefaultMaxOutboundStreams = 1000;
  // Inbound streams whose kInboundStream event the driver has not taken yet.
  static constexpr size_t kDefaultAcceptBacklog = 256;
  // Outbound streams the peer has not acknowledged yet.
  static constexpr size_t kDefaultMaxUnackedStreams = 256;
  static constexpr uint32_t kDefaultMaxDataFrame = 64 * 1024;
  static constexpr size_t kDefaultMaxOutgoingBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds kDefaultKeepAliveInterval{30};
  static constexpr std::chrono::seconds kDefaultPingTimeout{10};
  static constexpr uint32_t kDefaultAutoTuneRttFactor = 2;

  // The window we grant each stream at first; at least 256 KiB, the window both sides assume.
  uint32_t initialWindow = kDefaultInitialWindow;
  uint32_t maxWindow = kDefaultMaxWindow;
  uint64_t maxSessionWindow = kDefaultMaxSessionWindow;
  size_t maxInboundStreams = kDefaultMaxInboundStreams;
  size_t maxOutboundStreams = kDefaultMaxOutboundStreams;
  size_t acceptBacklog = kDefaultAcceptBacklog;
  size_t maxUnackedStreams = kDefaultMaxUnackedStreams;
  // Largest payload of one data frame we send.
  uint32_t maxDataFrame = kDefaultMaxDataFrame;
  // write() accepts nothing while this many bytes wait to be sent.
  size_t maxOutgoingBytes = kDefaultMaxOutgoingBytes;
  // A ping at start (to learn the round-trip time) and then every interval; zero disables both.
  Clock::duration keepAliveInterval = kDefaultKeepAliveInterval;
  // The session fails when a ping stays unanswered this long with nothing else arriving; zero
  // disables the check.
  Clock::duration pingTimeout = kDefaultPingTimeout;
  // A window grows when the next update is due sooner than this many round-trip times.
  uint32_t autoTuneRttFactor = kDefaultAutoTuneRttFactor;
};

struct Event {
  enum class Kind {
    kInboundStream,   // the peer opened `stream`; it is accepted (ACK sent)
    kReadable,        // `stream` has bytes to read
    kWritable,        // `stream` takes writes again after a short write
    kRemoteClosed,    // the peer half-closed `stream`; reads end after the buffered bytes
    kStreamReset,     // the peer reset `stream` with error `code`
    kStreamCapacity,  // openStream() may succeed again after it failed with kTooManyStreams
    kPingRtt,         // our ping was answered after `rtt`
    kGoAway,          // the peer sent GoAway `code`; no new streams in either direction
    kSessionClosed,   // the session ended with `error`; every stream is gone
  };
  Kind kind;
  uint32_t stream = 0;
  uint32_t code = 0;
  Clock::duration rtt{};
  std::optional<Error> error{};
};

struct StreamInfo {
  bool outbound = false;
  bool acknowledged = false;   // the peer's ACK arrived (always true for inbound streams)
  size_t readable = 0;         // bytes buffered for read()
  uint32_t sendWindow = 0;     // bytes the peer lets us send now
  uint32_t receiveWindow = 0;  // the window we grant (grows by auto-tuning)
  bool remoteClosed = false;   // FIN received
  bool localClosed = false;    // closeWrite() called
  bool reset = false;          // reset by the peer, not yet seen through read/write/closeWrite
  uint32_t resetCode = 0;
};

namespace detail {

// Spare chunk memory of one size, kept for reuse: a steady flow of data then goes through the
// same few buffers instead of making the allocator hand pages back to the system and fault them
// in again for every frame.
class ChunkPool {
 public:
  ChunkPool(size_t chunkSize, size_t maxSpare) : chunkSize_(chunkSize), maxSpare_(maxSpare) {}

  size_t chunkSize() const { return chunkSize_; }
  // A spare chunk, or a new one (uninitialised either way).
  std::unique_ptr<uint8_t[]> take();
  // Keeps `data` (chunkSize() bytes) while fewer than maxSpare chunks are kept; frees it otherwise.
  void give(std::unique_ptr<uint8_t[]> data);
  void clear() { spare_.clear(); }
  size_t spareBytes() const { return spare_.size() * chunkSize_; }

 private:
  size_t chunkSize_;
  size_t maxSpare_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// A FIFO of bytes in heap chunks that are never reallocated, so the view front() returns stays
// valid until its bytes are consumed, whatever is appended meanwhile.
class ChunkQueue {
 public:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, head = 0, tail = 0;
    BytesView view() const { return {data.get() + head, tail - head}; }
  };

  // New chunks hold between `minChunk` and `maxChunk` bytes; an emptied chunk is kept for reuse
  // when it holds at most `keepChunk` bytes. Chunks of the pool's size come from `pool` and go
  // back to it; the pool must outlive the queue.
  ChunkQueue(size_t minChunk, size_t maxChunk, size_t keepChunk, ChunkPool* pool = nullptr)
      : minChunk_(minChunk), maxChunk_(maxChunk), keepChunk_(keepChunk), pool_(pool) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // `hint` is how many bytes the caller is about to append in all; it sizes a new chunk.
  void append(BytesView data, size_t hint = 0);
  BytesView front() const;
  void consume(size_t n);
  // Copies up to out.size() bytes out and consumes them.
  size_t read(std::span<uint8_t> out);
  // Puts `data` back in front of the queue.
  void prepend(BytesView data);
  // Moves whole chunks off the front to `out`: at least one, then more while the total stays
  // within `maxBytes`. Their bytes leave the queue; returns how many.
  size_t popChunks(std::vector<Chunk>& out, size_t maxBytes);
  // Takes back the memory of a chunk that popChunks handed out.
  void recycle(Chunk&& chunk);
  void clear();

 private:
  void drop(Chunk&& chunk);

  std::deque<Chunk> chunks_;
  size_t size_ = 0;
  size_t minChunk_, maxChunk_, keepChunk_;
  ChunkPool* pool_;
};

}  // namespace detail

class Session {
 public:
  // With keep-alive enabled the first ping (for the round-trip time) is queued at once.
  Session(Role role, TimePoint now, Config config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- input ---
  // Parses any number of frames from any chunking. A protocol violation queues
  // GoAway(protocol error) and closes the session; later input is ignored.
  void receive(BytesView data, TimePoint now);
  // The connection underneath ended (EOF or error): the session closes, unsent bytes are dropped.
  void transportClosed();
  // Sends keep-alive pings and enforces the ping timeout. Call when nextTimeout() passes.
  void tick(TimePoint now);
  std::optional<TimePoint> nextTimeout() const;

  // --- output ---
  size_t outgoingSize() const { return out_.size(); }
  // The next contiguous piece of output; stays valid until consumed.
  BytesView peekOutgoing() const { return out_.front(); }
  void consumeOutgoing(size_t n);
  // Copies up to out.size() bytes of output and consumes them.
  size_t readOutgoing(std::span<uint8_t> out);
  // All pending output in one buffer (a copy; convenient for tests and small drivers).
  Bytes takeOutgoing();
  // Output without a copy: moves pending output in whole chunks to `out` (at least one chunk,
  // then more while the total stays within `maxBytes`); it counts as consumed. The driver
  // writes the chunks' views and hands them back with recycleOutgoing, which reuses their
  // memory. Returns the number of bytes moved.
  using OutgoingChunk = detail::ChunkQueue::Chunk;
  size_t popOutgoing(std::vector<OutgoingChunk>& out, size_t maxBytes);
  void recycleOutgoing(std::vector<OutgoingChunk>& chunks);

  std::optional<Event> nextEvent();

  // --- streams ---
  // Opens a stream (WindowUpdate with SYN) without waiting for the peer; data may follow at once.
  Result<uint32_t> openStream();
  // Queues up to the send window of `data` as data frames and returns how much it took; 0 means
  // wait for kWritable.
  Result<size_t> write(uint32_t id, BytesView data);
  // Takes buffered bytes; 0 means none yet (wait for kReadable). Fails with kEndOfStream once the
  // peer's FIN was reached, with Errc::kStreamReset after a reset. `now` drives auto-tuning.
  Result<size_t> read(uint32_t id, std::span<uint8_t> out, TimePoint now);
  // Lends the buffer of a reader that found nothing to read (read() gave 0): data that arrives
  // for the stream goes straight into it instead of through the stream's buffer, which saves
  // a copy. takeReadBuffer ends the loan and returns how many bytes it received; they count as
  // read. `buf` must stay valid until then, and read() waits until after it. A reset drops
  // what the loan received, as it drops buffered bytes. Returns false (and lends nothing)
  // when no data can arrive for the stream or bytes are already queued for read().
  bool lendReadBuffer(uint32_t id, std::span<uint8_t> buf);
  size_t takeReadBuffer(uint32_t id, TimePoint now);
  // Ends the loan of a read that was cancelled: what it received goes back in front of the
  // stream's buffer, as if the read had never happened.
  void returnReadBuffer(uint32_t id);
  // Half-closes our direction (FIN). Repeating it is harmless.
  Status closeWrite(uint32_t id);
  // Aborts the stream (RST carrying `code`) and forgets it; see the note at the top.
  void reset(uint32_t id, uint32_t code = 0);
  std::optional<StreamInfo> streamInfo(uint32_t id) const;
  size_t streamCount() const { return streams_.size(); }
  // Bytes held in all stream receive buffers.
  size_t bufferedBytes() const { return buffered_; }
  // Memory kept for reuse while data flows (at most Config::maxOutgoingBytes plus 1.25 MiB,
  // all of it memory the queues held a moment before); the driver frees it with
  // releaseBuffers once the connection has gone quiet.
  size_t spareBytes() const { return recvPool_.spareBytes() + outPool_.spareBytes(); }
  void releaseBuffers();

  // --- session ---
  // Sends a ping unless one is outstanding; the answer comes as kPingRtt. Returns false when
  // nothing was sent.
  bool ping(TimePoint now);
  // The smoothed round-trip time, once a ping was answered.
  std::optional<Clock::duration> rtt() const { return rtt_; }
  // GoAway(normal) stops new streams both ways and lets open ones finish; any other code also
  // ends the session at once.
  void goAway(GoAwayCode code = GoAwayCode::kNormal);
  bool isClosed() const { return closeReason_.has_value(); }
  const std::optional<Error>& closeReason() const { return closeReason_; }

 private:
  struct Stream;

  Stream* find(uint32_t id);
  bool isLocalId(uint32_t id) const;
  Error closedStreamError(uint32_t id) const;
  // The error of a stream the peer reset; the stream is forgotten once this is reported.
  Error takeResetError(uint32_t id);
  Error sessionError() const;

  void handleHeader(const FrameHeader& h);
  void handleStreamFrame(const FrameHeader& h);
  void handlePing(const FrameHeader& h);
  void handleGoAway(const FrameHeader& h);
  Stream* acceptInbound(uint32_t id);
  void deliver(BytesView payload);
  void finishPayload();
  void remoteFin(Stream& s);
  void remoteReset(Stream& s, uint32_t code);
  void sendWindowOpened(Stream& s);
  void maybeSendWindowUpdate(Stream& s, TimePoint now);
  void maybeFinish(Stream& s);
  void erase(uint32_t id);
  void checkOpenCapacity();

  void sendPing(TimePoint now);
  void sendFrame(const FrameHeader& h);
  // A reply the peer asked for (pong, refusal); dropped when the peer does not read our output.
  void sendReply(const FrameHeader& h);
  void afterOutputDrained();
  void protocolError(std::string message);
  void closeSession(Error error, std::optional<GoAwayCode> send);
  void queueEvent(Event e) { events_.push_back(std::move(e)); }

  Role role_;
  Config config_;
  // Before the queues that draw from them, so that they outlive them.
  detail::ChunkPool recvPool_;
  detail::ChunkPool outPool_;
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_;
  detail::ChunkQueue out_;
  std::deque<Event> events_;

  // Frame parser: a partial header, or the rest of a data frame's payload.
  std::array<uint8_t, kHeaderSize> header_{};
  size_t headerLen_ = 0;
  uint32_t payloadLeft_ = 0;
  uint32_t payloadStream_ = 0;  // 0: the payload is discarded
  bool payloadFin_ = false;

  uint64_t nextId_;
  uint32_t highestInbound_ = 0;
  size_t inbound_ = 0, outbound_ = 0, unacked_ = 0, pendingAccepts_ = 0;
  uint64_t windowTotal_ = 0;
  size_t buffered_ = 0;
  bool openBlocked_ = false;
  std::vector<uint32_t> queueWaiters_;  // streams whose writes wait for the outgoing queue

  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::optional<Error> closeReason_;

  TimePoint now_;
  TimePoint lastReceive_;
  TimePoint nextPing_;
  std::optional<TimePoint> pingSent_;
  uint32_t pingId_ = 0;
  uint32_t nextPingId_ = 0;
  std::optional<Clock::duration> rtt_;
};

}  // namespace p2p::yamux

template <>
struct std::is_error_code_enum<p2p::yamux::Errc> : std::true_type {};
