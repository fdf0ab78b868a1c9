// A multiplexed connection to one authenticated peer and the streams it carries, as the host
// and the protocols above it see them. Each transport brings its own implementation: yamux
// over a Noise-secured byte stream, streams native to the transport, or a connection relayed
// through another peer. Code above this interface never learns which one it has.
//
// Threading: a connection and its streams belong to one executor (the host's network
// thread); every call is made there, so implementations need no locks. Other threads reach a
// stream through the blocking facade, which posts to that executor.
//
// Lifetime: a connection keeps itself alive while it runs; each stream holds a reference to
// its connection. Dropping a stream that did not finish resets it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/net/async_stream.hpp"
#include "p2p/net/connection_info.hpp"

namespace p2p::net {

class MuxedConn;

// One stream of a muxed connection. On top of the byte stream it carries the protocol that
// was negotiated for it and the bytes negotiation read past its end. close() resets it;
// closeWrite() half-closes it, after which the peer reads the end of the stream and may still
// write back.
class MuxedStream : public AsyncStream {
 public:
  // The protocol negotiated for the stream; empty until negotiation set it. Byte counts
  // reported to the connection's meter are filed under it.
  virtual const std::string& protocol() const = 0;
  virtual void setProtocol(std::string protocol) = 0;
  // Puts bytes back in front of the stream (what protocol negotiation read past its end);
  // the next reads return them before anything from the network.
  virtual void unread(Bytes data) = 0;
  // Keeps `resource` (a reservation, for example) alive as long as the stream.
  virtual void attach(std::shared_ptr<void> resource) = 0;
  virtual std::shared_ptr<MuxedConn> connection() const = 0;
};

class MuxedConn {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using ClosedHandler = std::function<void(const Error&)>;
  using RttHandler = std::function<void(Clock::duration)>;
  // Called for every payload byte read or written on a stream, with the stream's protocol.
  using Meter = std::function<void(bool inbound, const std::string& protocol, size_t bytes)>;

  virtual ~MuxedConn() = default;

  // Starts serving the connection. `onInbound` receives every stream the peer opens (a
  // stream it drops is reset); `onClosed` is called once when the connection ends for any
  // reason. Called once; a connection that is refused is started with empty handlers and
  // closed at once.
  virtual void start(InboundHandler onInbound, ClosedHandler onClosed) = 0;
  // Round-trip times as the connection measures them (keep-alive pings, for example).
  virtual void setRttHandler(RttHandler handler) = 0;
  virtual void setMeter(Meter meter) = 0;

  // Opens a stream to the peer; waits while the connection's stream limit is reached. Fails
  // with kUnavailable once the connection is closed, kCancelled when the wait is cancelled.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> openStream() = 0;
  // Ends the connection: open streams fail, later opens fail, the peer sees it go away.
  // Safe to call more than once.
  virtual void close() = 0;
  virtual bool closed() const = 0;
  virtual size_t streamCount() const = 0;
  virtual std::optional<Clock::duration> rtt() const = 0;
  virtual asio::any_io_executor executor() const = 0;

  // Peer, addresses, direction and limits of the connection.
  virtual const ConnectionInfo& info() const = 0;
  virtual void setInfo(ConnectionInfo info) = 0;
  const PeerId& remotePeer() const { return info().peer; }
  // A relayed connection under the relay's limits: only streams that asked for it may use it.
  bool limited() const { return info().limited; }
};

}  // namespace p2p::net
