// The circuit relay v2 client as a transport. Dialling
// <relay addr>/p2p/<relay>/p2p-circuit/p2p/<target> connects to the relay (or uses the
// connection the host has), asks it over /libp2p/circuit/relay/0.2.0/hop to CONNECT to the
// target, and runs the usual Noise handshake and yamux over the hop stream, this side as the
// initiator. Listening on "/p2p-circuit" takes the circuits relays bring in on
// /libp2p/circuit/relay/0.2.0/stop; each is handed to the host as an inbound connection, so
// it passes the same gater and admission as any other, with this side as the responder.
//
// A circuit the relay announced limits for is marked limited. The relay enforces its limits
// by ending the circuit; the relayed connection then closes like any other.
//
// The transport needs the host it belongs to (to reach relays): bind() gives it once the host
// exists. Until then dials fail and no stop handler runs. Reservations, which make a relay
// bring circuits to this side at all, are kept by Reservations (reservations.hpp).
//
// Threading: as Transport; everything runs on the host's network thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/net/transport.hpp"
#include "p2p/net/upgrader.hpp"
#include "p2p/proto/circuit_msg.hpp"

namespace p2p::circuit {

struct RelayTransportConfig {
  yamux::Config yamux;
  // Reaching the relay and its answer to CONNECT.
  std::chrono::seconds dialTimeout{15};
  // The Noise handshake and muxer over the circuit.
  std::chrono::seconds handshakeTimeout{15};
  // Circuits accepted but not yet taken by the host; more are refused.
  size_t backlog = 16;
};

// `addr` names a circuit: a relay part ending in /p2p/<relay>, then /p2p-circuit, then at
// most /p2p/<target>.
bool isCircuitAddr(const Multiaddr& addr);

class RelayTransport final : public net::Transport,
                             public std::enable_shared_from_this<RelayTransport> {
 public:
  explicit RelayTransport(PrivateKey identity, RelayTransportConfig config = {});

  // Any thread, once, right after the host was created.
  void bind(const std::shared_ptr<Host>& host);

  bool canDial(const Multiaddr& addr) const override;
  // Only "/p2p-circuit" itself.
  bool canListen(const Multiaddr& addr) const override;
  net::Task<Result<std::shared_ptr<net::MuxedConn>>> dial(Multiaddr addr, PeerId peer,
                                                          net::Admission& admission) override;
  Result<std::unique_ptr<net::Listener>> listen(asio::any_io_executor ex,
                                                const Multiaddr& addr) override;

  struct Inbox;

 private:
  net::Task<void> serveStop(StreamPtr s);

  RelayTransportConfig config_;
  std::shared_ptr<const net::Upgrader> upgrader_;
  std::weak_ptr<Host> host_;
  // Network thread only.
  std::vector<std::weak_ptr<Inbox>> inboxes_;
};

}  // namespace p2p::circuit
