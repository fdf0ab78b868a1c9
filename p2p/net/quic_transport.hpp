// The QUIC transport: dials and listens on /ip4|ip6/.../udp/PORT/quic-v1 addresses. QUIC
// brings encryption and streams of its own, so there is no upgrade: the libp2p TLS handshake
// authenticates the peer (see quic_conn.hpp) and each libp2p stream is a QUIC stream.
//
// Each listen address gets one UDP socket that all its connections share; dials go out from
// a listener's socket when one fits the destination (same family, and able to reach it), so
// the peer sees our listen port, otherwise from a socket on an ephemeral port that later
// dials share.
//
// Threading: as Transport; every connection of a socket runs on the executor the socket was
// made with. Listeners and connections keep what they need of the transport, so they may
// outlive it. A connection that dial or an inbound upgrade hands out is closed once the last
// copy of that pointer is dropped, so a result nobody took (a dial that finished as its
// caller gave up on it) does not stay up on its own.
#pragma once

#include <memory>
#include <vector>

#include "p2p/net/quic_conn.hpp"
#include "p2p/net/transport.hpp"

namespace p2p::net {

class QuicTransport final : public Transport {
 public:
  explicit QuicTransport(PrivateKey identity, QuicConfig config = {});

  bool canDial(const Multiaddr& addr) const override;
  bool canListen(const Multiaddr& addr) const override;
  Task<Result<std::shared_ptr<MuxedConn>>> dial(Multiaddr addr, PeerId peer,
                                                Admission& admission) override;
  Result<std::unique_ptr<Listener>> listen(asio::any_io_executor ex,
                                           const Multiaddr& addr) override;

  // For hole punching: sends `count` small datagrams to `addr` (a quic-v1 address) from the
  // socket a dial to it would use, which must be a listener's, so that a NAT in front of us
  // maps the listen port towards the peer. Call it on the listener's executor. Fails with
  // kUnavailable when no listener fits the address, kInvalidArgument for a non-QUIC address.
  Status punch(const Multiaddr& addr, size_t count = 5);

  const QuicConfig& config() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::net
