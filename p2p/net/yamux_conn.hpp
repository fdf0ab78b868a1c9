// A yamux-multiplexed connection (yamux spec, /yamux/1.0.0) driven over a secured stream:
// the asynchronous driver around the sans-I/O yamux::Session, and the streams it carries.
// It is the muxed connection of transports that bring a plain byte stream (TCP, relayed
// circuits).
//
// Threading: the host runs every connection on one network thread (a single-threaded
// io_context), so the session, the stream table and the wake-up timers are touched from that
// thread only and need no locks. Callers from other threads go through the blocking facade,
// which posts to that thread.
//
// Lifetime: a connection keeps itself alive while its read loop runs; each stream holds a
// reference to its connection. Dropping a stream that did not finish resets it.
//
// Memory: the read buffer (256 KiB), the chunks the session keeps for reuse (no more than
// its queues held at their peak) and the transport's buffers exist only while data flows;
// half a second after the last transfer they are freed, so an idle connection costs little
// more than its stream table. Output goes to the transport in the session's own chunks,
// without a copy.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/net/async_stream.hpp"
#include "p2p/net/connection_info.hpp"
#include "p2p/net/muxed_conn.hpp"
#include "p2p/net/yamux_session.hpp"

namespace p2p::net {

class YamuxStream;

class YamuxConn final : public MuxedConn, public std::enable_shared_from_this<YamuxConn> {
 public:
  // `initial` holds yamux bytes that were read before the session existed (behind the
  // muxer negotiation); the session takes them first once started.
  static std::shared_ptr<YamuxConn> create(std::unique_ptr<AsyncStream> transport, yamux::Role role,
                                           yamux::Config config = {}, Bytes initial = {});
  ~YamuxConn() override;

  // Starts reading.
  void start(InboundHandler onInbound, ClosedHandler onClosed) override;
  void setRttHandler(RttHandler h) override { onRtt_ = std::move(h); }
  void setMeter(Meter m) override { meter_ = std::move(m); }

  Task<Result<std::shared_ptr<MuxedStream>>> openStream() override;
  // Sends GoAway and closes the transport once it is written; streams fail.
  void close() override;
  bool closed() const override { return closed_; }
  size_t streamCount() const override { return session_.streamCount(); }
  // Bytes of read and write buffers held now (not counting the transport's); 0 once the
  // connection has been quiet for a while.
  size_t bufferBytes() const;
  std::optional<Clock::duration> rtt() const override { return session_.rtt(); }
  asio::any_io_executor executor() const override { return ex_; }
  AsyncStream& transport() { return *transport_; }
  const ConnectionInfo& info() const override { return info_; }
  void setInfo(ConnectionInfo info) override { info_ = std::move(info); }

 private:
  friend class YamuxStream;
  YamuxConn(std::unique_ptr<AsyncStream> transport, yamux::Role role, yamux::Config config,
            Bytes initial);

  void pump();
  void dispatch(const yamux::Event& e);
  void wakeAll();
  Task<void> readLoop(std::shared_ptr<YamuxConn> self);
  Task<void> writeLoop(std::shared_ptr<YamuxConn> self);
  Task<void> timerLoop(std::shared_ptr<YamuxConn> self);
  void finish(const Error& reason);
  // Marks the connection busy and makes sure the timer watches its buffers.
  void noteActivity();
  // Frees the transfer buffers (ours and the transport's) once the connection was quiet for
  // a while; buffers of calls still in flight are kept.
  void releaseIdleBuffers(Clock::time_point now);

  std::unique_ptr<AsyncStream> transport_;
  asio::any_io_executor ex_;
  yamux::Session session_;
  std::unordered_map<uint32_t, YamuxStream*> streams_;
  InboundHandler onInbound_;
  ClosedHandler onClosed_;
  RttHandler onRtt_;
  Meter meter_;
  ConnectionInfo info_;
  Bytes initial_;
  asio::steady_timer timer_;
  asio::steady_timer openWake_;
  // Transfer buffers, taken when bytes come in or wait to go out and freed after a quiet
  // spell, so an idle connection holds none.
  std::unique_ptr<uint8_t[]> readBuf_;
  Clock::time_point lastActive_{};
  // More input was queued at the transport after the last read: the next one needs no wait.
  bool bursting_ = false;
  // Streams whose readers keep lending their buffers while the burst lasts (at most a few).
  std::vector<YamuxStream*> fillers_;
  bool reading_ = false;
  bool writing_ = false;
  bool pumping_ = false;
  bool closed_ = false;
  bool transportClosed_ = false;
};

class YamuxStream final : public MuxedStream {
 public:
  ~YamuxStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Status> write(BytesView data) override;
  Task<Status> closeWrite() override;
  // Resets the stream.
  void close() override;
  asio::any_io_executor executor() const override { return conn_->executor(); }

  uint32_t id() const { return id_; }
  const std::string& protocol() const override { return protocol_; }
  void setProtocol(std::string p) override { protocol_ = std::move(p); }
  void unread(Bytes data) override;
  std::shared_ptr<MuxedConn> connection() const override { return conn_; }
  void attach(std::shared_ptr<void> resource) override { attachment_ = std::move(resource); }

 private:
  friend class YamuxConn;
  static std::shared_ptr<YamuxStream> make(std::shared_ptr<YamuxConn> conn, uint32_t id);
  YamuxStream(std::shared_ptr<YamuxConn> conn, uint32_t id);
  void wake();
  // After a read took bytes from the lent buffer: lends the rest of it for as long as input
  // keeps arriving without a wait; returns how many more bytes it received.
  Task<size_t> fillLent(std::span<uint8_t> rest);

  std::shared_ptr<YamuxConn> conn_;
  uint32_t id_;
  std::string protocol_;
  Bytes unread_;
  size_t unreadPos_ = 0;
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  bool reset_ = false;
  std::shared_ptr<void> attachment_;
};

}  // namespace p2p::net
