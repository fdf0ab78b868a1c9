// A QUIC v1 connection (RFC 9000, on ngtcp2) secured with the libp2p TLS handshake (TLS 1.3
// on GnuTLS, ALPN "libp2p", a certificate that proves the host key; see tls_certificate.hpp),
// and the libp2p streams it carries: each MuxedStream is a bidirectional QUIC stream, half-
// closed with FIN and reset with RESET_STREAM plus STOP_SENDING.
//
// ngtcp2 owns loss recovery, congestion control, pacing, and flow control; the connection's
// window starts small and grows with the measured bandwidth-delay product up to the
// configured maximum as the reader drains it, and each stream's stays at its configured size
// (quic_conn.cpp says why). This file is the only place that calls ngtcp2 and the GnuTLS
// session API: ngtcp2's API changed after the 0.12 series Debian 12 ships (conn creation,
// crypto levels, close errors and packet-info versions), and keeping it here keeps a port
// in one file.
//
// Threading: everything runs on the endpoint's executor (the host's network thread).
// Callbacks from ngtcp2 only record what happened and wake waiters; user code (the inbound
// handler, readers, writers) runs afterwards, never inside the library.
//
// Lifetime: the connection keeps itself alive from creation until it ends; each stream holds
// a reference to it. Dropping a stream resets whatever of it is unfinished; bytes it already
// handed over with a FIN are still delivered.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/net/muxed_conn.hpp"
#include "p2p/net/quic_endpoint.hpp"
#include "p2p/net/tls_certificate.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace p2p::net {

struct QuicConfig {
  static constexpr uint64_t kDefaultMaxStreams = 256;
  static constexpr uint64_t kDefaultMaxStreamWindow = 16 << 20;
  static constexpr uint64_t kDefaultConnWindow = 1 << 20;
  static constexpr uint64_t kDefaultMaxConnWindow = 32 << 20;
  static constexpr size_t kDefaultSendBuffer = 1 << 20;
  static constexpr size_t kDefaultSendAhead = 512 << 10;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{30};
  static constexpr std::chrono::seconds kDefaultKeepAlive{5};
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};

  // Bidirectional streams the peer may have open at once.
  uint64_t maxStreams = kDefaultMaxStreams;
  // Receive windows. Each stream's is fixed: the most it may receive ahead of its reader. The
  // connection's starts at connWindow and auto-tuning may grow it to maxConnWindow; it bounds
  // what all streams together hold.
  uint64_t maxStreamWindow = kDefaultMaxStreamWindow;
  uint64_t connWindow = kDefaultConnWindow;
  uint64_t maxConnWindow = kDefaultMaxConnWindow;
  // Bytes a stream keeps for sending (unsent or unacknowledged) before write waits, at the
  // least; it may keep up to twice the congestion window (at most maxStreamWindow).
  size_t sendBuffer = kDefaultSendBuffer;
  // Of those, bytes not yet sent: write waits above this until packets took some, so that
  // packets copy them while they are still in the CPU's cache. Queued as deep as twice the
  // congestion window (16 MiB on loopback), they had left it, and copying them in and out
  // cost a bulk sender three quarters of what encrypting them did.
  size_t sendAhead = kDefaultSendAhead;
  std::chrono::seconds idleTimeout = kDefaultIdleTimeout;
  // Below js-libp2p's 10 s idle timeout, so an idle connection stays up.
  std::chrono::seconds keepAlive = kDefaultKeepAlive;
  std::chrono::seconds handshakeTimeout = kDefaultHandshakeTimeout;
  // The ALPN offered and required; other values only make sense in tests.
  std::string alpn = std::string(tls::kAlpn);
  // Makes each connection's certificate; empty means the real one for the host key. Tests
  // put broken certificates here.
  std::function<Result<tls::Certificate>(const PrivateKey&)> certificate;
};

class QuicStream;

class QuicConn final : public MuxedConn, public std::enable_shared_from_this<QuicConn> {
 public:
  // A connection to `remote` from `endpoint`, where `expected` must answer (anyone else
  // fails the TLS handshake); the handshake starts at once.
  static Result<std::shared_ptr<QuicConn>> dial(std::shared_ptr<QuicEndpoint> endpoint,
                                                const Udp::endpoint& remote,
                                                const PrivateKey& identity, PeerId expected,
                                                const QuicConfig& config);
  // The server side of the attempt that `initial` started.
  static Result<std::shared_ptr<QuicConn>> accept(std::shared_ptr<QuicEndpoint> endpoint,
                                                  const QuicInitial& initial,
                                                  const PrivateKey& identity,
                                                  const QuicConfig& config);
  ~QuicConn() override;

  // Completes when the TLS handshake is done and the peer proved an identity (the one
  // expected, when dialling); answers the peer. Not bounded in time: callers race it
  // against their deadline and close() the connection when it fails.
  Task<Result<PeerId>> handshake();

  void start(InboundHandler onInbound, ClosedHandler onClosed) override;
  void setRttHandler(RttHandler h) override { onRtt_ = std::move(h); }
  void setMeter(Meter m) override { meter_ = std::move(m); }
  Task<Result<std::shared_ptr<MuxedStream>>> openStream() override;
  void close() override;
  bool closed() const override { return closed_; }
  size_t streamCount() const override;
  std::optional<Clock::duration> rtt() const override;
  asio::any_io_executor executor() const override { return ex_; }
  const ConnectionInfo& info() const override { return info_; }
  void setInfo(ConnectionInfo info) override { info_ = std::move(info); }

  const Udp::endpoint& remoteEndpoint() const { return remote_; }
  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }

  // From the endpoint: a datagram routed to one of our connection IDs.
  void onDatagram(BytesView datagram, const Udp::endpoint& from);

  // Per-stream state. It lives in the connection, not in the stream object, because ngtcp2
  // may retransmit bytes of a stream whose owner already dropped it.
  struct StreamState;
  class ChunkPool;

 private:
  friend class QuicStream;
  friend struct QuicCallbacks;
  QuicConn(std::shared_ptr<QuicEndpoint> endpoint, const Udp::endpoint& remote,
           const PrivateKey& identity, const QuicConfig& config, bool server);
  Status setUp(const QuicInitial* initial);
  Status setUpTls();
  void sendClose(bool application, uint64_t code, int liberr, uint8_t alert);

  void scheduleFlush();
  void flush();
  // Sends consecutive packets of `segment` bytes (the last may be shorter); false when the
  // socket is full, in which case they go out once it drains.
  bool sendPackets(BytesView pkts, size_t segment);
  Task<void> resendBlocked(std::shared_ptr<QuicConn> self);
  Task<void> timerLoop(std::shared_ptr<QuicConn> self);
  void rearmTimer();
  void afterInput();
  void failWith(int liberr);
  void closeWithError(Error reason, bool sendClose);
  void finish(Error reason);
  Error peerCloseError() const;
  void deliverInbound();
  void wakeAll();
  StreamState* state(int64_t id);
  void dropState(int64_t id);
  // A stream object went away: resets what of it is unfinished, on the network thread.
  void releaseStream(int64_t id);
  uint64_t sendLimit() const;
  void markSendable(StreamState& s);
  int verifyPeer(gnutls_session_int* session);

  asio::any_io_executor ex_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  Udp::endpoint remote_;
  PrivateKey identity_;
  QuicConfig config_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  gnutls_certificate_credentials_st* cred_ = nullptr;
  // ngtcp2's crypto helper finds the connection through this (as the GnuTLS session's
  // pointer); its user_data points back at us.
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  std::vector<std::string> routes_;

  std::unique_ptr<ChunkPool> pool_;  // before streams_: their blocks go back to it
  std::unordered_map<int64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<int64_t> sendable_;                      // streams with bytes or a FIN to send
  std::vector<std::shared_ptr<QuicStream>> inbound_;  // opened by the peer, not yet handed out
  std::optional<PeerId> expected_;
  std::optional<PeerId> peer_;
  std::optional<Error> tlsError_;  // why our side refused the peer's certificate
  std::optional<Error> error_;     // why the connection ended
  InboundHandler onInbound_;
  ClosedHandler onClosed_;
  RttHandler onRtt_;
  Meter meter_;
  ConnectionInfo info_;
  asio::steady_timer timer_;
  asio::steady_timer handshakeWake_;
  asio::steady_timer openWake_;
  Bytes blocked_;  // packets the socket could not take yet
  size_t blockedSegment_ = 0;
  std::unique_ptr<uint8_t[]> txBuf_;
  bool started_ = false;
  bool handshakeDone_ = false;
  bool flushScheduled_ = false;
  bool flushing_ = false;
  bool closed_ = false;
  bool inInput_ = false;
  bool tookEndpoint_ = false;
};

class QuicStream final : public MuxedStream {
 public:
  ~QuicStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  bool readableNow() const override;
  Task<Status> write(BytesView data) override;
  Task<Status> closeWrite() override;
  // Resets the stream both ways (RESET_STREAM and STOP_SENDING).
  void close() override;
  asio::any_io_executor executor() const override { return conn_->executor(); }

  int64_t id() const { return id_; }
  const std::string& protocol() const override { return protocol_; }
  void setProtocol(std::string p) override { protocol_ = std::move(p); }
  void unread(Bytes data) override;
  std::shared_ptr<MuxedConn> connection() const override { return conn_; }
  void attach(std::shared_ptr<void> resource) override { attachment_ = std::move(resource); }

 private:
  friend class QuicConn;
  friend struct QuicCallbacks;
  QuicStream(std::shared_ptr<QuicConn> conn, int64_t id);
  // `n` bytes were read from the stream: gives the windows back and counts them.
  size_t consumed(QuicConn::StreamState& s, size_t n);

  std::shared_ptr<QuicConn> conn_;
  int64_t id_;
  std::string protocol_;
  Bytes unread_;
  size_t unreadPos_ = 0;
  std::shared_ptr<void> attachment_;
};

}  // namespace p2p::net
