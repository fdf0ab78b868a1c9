// One UDP socket and the QUIC connections that share it. A listening endpoint is bound to a
// listen address and also carries the connections this host dials from it, so that peers see
// one address for us (what hole punching needs); a host without a fitting listener dials from
// an endpoint of its own on an ephemeral port.
//
// The endpoint reads every datagram, routes it by destination connection ID to its
// connection, and queues the first packets of unknown connections (QUIC Initial packets) for
// accept() when it listens. It parses no more of a packet than the header's connection IDs.
// A short-header packet for an unknown connection ID is offered to the connections with its
// sender (a peer's stateless reset carries no ID of ours) and otherwise answered with a
// stateless reset (RFC 9000 10.3), whose token comes from the connection ID and the
// endpoint's reset key: a peer still sending on a connection we no longer know learns at
// once that it is gone, instead of at its idle timeout.
//
// Threading: everything runs on the executor the endpoint was opened with (the host's network
// thread). Lifetime: the receive loop keeps the endpoint alive while its socket is open; the
// socket closes once the endpoint stopped listening (stopListening) and its last connection
// went away.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/net/async_stream.hpp"

namespace p2p::net {

using Udp = asio::ip::udp;
class QuicConn;

// /ip4|ip6/A/udp/P/quic-v1, optionally followed by /p2p/ID; nullopt for anything else.
std::optional<Udp::endpoint> quicEndpointOf(const Multiaddr& addr);
Multiaddr quicMultiaddrOf(const Udp::endpoint& ep);

// The first packets of a connection nobody accepted yet.
struct QuicInitial {
  std::string dcid;  // the destination connection ID the client chose
  Udp::endpoint from;
  std::vector<Bytes> packets;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Binds to `bind` (port 0 picks one). IPv6 sockets are v6-only so an IPv4 endpoint can
  // share the port number. `listening` endpoints queue new connections for accept().
  static Result<std::shared_ptr<QuicEndpoint>> open(asio::any_io_executor ex,
                                                    const Udp::endpoint& bind, bool listening);
  ~QuicEndpoint();

  const Udp::endpoint& localEndpoint() const { return local_; }
  const Multiaddr& localAddr() const { return localAddr_; }
  asio::any_io_executor executor() const { return ex_; }
  bool listening() const { return listening_; }
  bool isOpen() const { return socket_.is_open(); }

  // The next queued connection attempt; kCancelled once the endpoint stopped listening.
  Task<Result<std::shared_ptr<QuicInitial>>> accept();
  // Stops queueing connection attempts and fails a pending accept; connections already
  // made go on.
  void stopListening();
  // Forgets a queued attempt that its owner refused; later packets of it are dropped.
  void dropInitial(const std::string& dcid);

  // Sends one datagram without waiting. False when the socket's buffer is full (the caller
  // retries after waitWritable); other send errors count as sent, for QUIC treats the
  // datagram as lost.
  bool trySend(const Udp::endpoint& to, BytesView datagram);
  // Sends `data`, consecutive datagrams of `segment` bytes each (the last may be shorter),
  // in one system call where the kernel segments them (UDP GSO), else one by one. Answers
  // as trySend, for the whole batch.
  bool trySendBatch(const Udp::endpoint& to, BytesView data, size_t segment);
  Task<void> waitWritable();

  // Hole punching: sends `count` datagrams of `size` random bytes to `to` from this socket,
  // so that a NAT on our side opens a mapping towards the peer while the peer dials us. The
  // bytes open no connection and decrypt as nothing, so the peer drops them (an endpoint like
  // ours may answer one with a stateless reset, which ends no connection of ours).
  Status punch(const Udp::endpoint& to, size_t count = 5, size_t size = 64);

  // The largest UDP payload a datagram to `to` may carry when the whole path is this host's
  // loopback device (the device's MTU less the IP and UDP headers), or 0 when `to` is not a
  // loopback address: other paths are left to QUIC's own path MTU discovery.
  static size_t loopbackPayloadLimit(const Udp::endpoint& to);

  // The key stateless reset tokens are made with. Random unless set; the transport sets one
  // derived from the host key, so that tokens stay the same after a restart.
  void setResetKey(const std::array<uint8_t, 32>& key) { resetKey_ = key; }
  // The stateless reset token of one of our connection IDs (16 bytes into `out`).
  void resetToken(BytesView cid, uint8_t* out) const;

  // Connection-ID routing; connections register every ID they answer to.
  void addRoute(const std::string& cid, QuicConn* conn);
  void removeRoute(const std::string& cid);
  // Counts the connections that use the socket: it stays open while there are any.
  void connectionAdded() { ++connections_; }
  void connectionGone();

  static constexpr size_t kCidLength = 16;

 private:
  QuicEndpoint(Udp::socket socket, bool listening);
  Task<void> receiveLoop(std::shared_ptr<QuicEndpoint> self);
  void dispatch(BytesView datagram, const Udp::endpoint& from);
  void closeIfIdle();
  // An unroutable short-header packet: a reset for one of our connections, or one we answer.
  void onUnknownShortPacket(BytesView datagram, BytesView dcid, const Udp::endpoint& from);

  asio::any_io_executor ex_;
  Udp::socket socket_;
  Udp::endpoint local_;
  Multiaddr localAddr_;
  bool listening_;
  size_t connections_ = 0;
  bool gso_ = true;  // cleared when the kernel refuses segmentation offload
  std::unordered_map<std::string, QuicConn*> routes_;
  std::unordered_map<std::string, std::shared_ptr<QuicInitial>> initials_;
  std::deque<std::shared_ptr<QuicInitial>> acceptQueue_;
  asio::steady_timer acceptWake_;
  std::array<uint8_t, 32> resetKey_{};
  // Stateless resets sent in the current second, to bound what forged packets can make us
  // send.
  Clock::time_point resetWindow_{};
  size_t resetsInWindow_ = 0;
};

}  // namespace p2p::net
