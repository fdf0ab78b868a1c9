// The TCP transport: dials and listens on /ip4|ip6/.../tcp/PORT addresses and upgrades each
// connection with Noise and yamux (see upgrader.hpp), so what it hands out is a muxed
// connection to an authenticated peer.
//
// Threading: as Transport. Listeners and pending inbound connections keep what they need of
// the transport, so they may outlive it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "p2p/net/transport.hpp"
#include "p2p/net/upgrader.hpp"
#include "p2p/net/yamux_session.hpp"

namespace p2p::net {

struct TcpTransportConfig {
  static constexpr std::chrono::seconds kDefaultDialTimeout{10};
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};

  yamux::Config yamux;
  // TCP connection set-up, per address.
  std::chrono::seconds dialTimeout = kDefaultDialTimeout;
  // Security and muxer negotiation together, after the TCP connection is up.
  std::chrono::seconds handshakeTimeout = kDefaultHandshakeTimeout;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(PrivateKey identity, TcpTransportConfig config = {});

  bool canDial(const Multiaddr& addr) const override;
  bool canListen(const Multiaddr& addr) const override;
  Task<Result<std::shared_ptr<MuxedConn>>> dial(Multiaddr addr, PeerId peer,
                                                Admission& admission) override;
  // IPv6 listeners are v6-only, so that an IPv4 listener on the same port can coexist.
  Result<std::unique_ptr<Listener>> listen(asio::any_io_executor ex,
                                           const Multiaddr& addr) override;

  const TcpTransportConfig& config() const { return config_; }

  // One side of a TCP simultaneous open: dials `addr` from the listen port of its family
  // and runs the handshakes as the client when `client`, else as the server. Fails at once
  // when nothing listens on the family. The caller holds the role (holdPunchRole) for the
  // whole exchange, from before the other side may dial until the punch is over.
  Task<Result<std::shared_ptr<MuxedConn>>> punch(Multiaddr addr, PeerId peer, Admission& admission,
                                                 bool client);

  // While the returned hold lives, a connection the listener accepts from the IP of one of
  // `addrs` takes the handshake role `client`, as the punch towards it would: the other
  // side's SYN may reach our listener instead of meeting ours, before our own dial starts
  // or after it failed on the very connection being accepted. Holds of several punches to
  // one IP stack; the newest role wins. Network thread only, the hold's release included.
  using PunchHold = std::shared_ptr<void>;
  PunchHold holdPunchRole(const std::vector<Multiaddr>& addrs, bool client);

  // What punches share with the listeners; network thread only.
  struct PunchRole {
    bool client = false;
    int holds = 0;
  };
  struct PunchState {
    uint16_t port4 = 0;
    uint16_t port6 = 0;
    std::map<std::string, PunchRole> roleFor;  // remote IP → role
  };

 private:
  TcpTransportConfig config_;
  std::shared_ptr<const Upgrader> upgrader_;
  std::shared_ptr<PunchState> punch_ = std::make_shared<PunchState>();
};

}  // namespace p2p::net
