// Turns a plain byte stream (a TCP connection, a circuit through a relay) into a muxed
// connection: multistream-select picks the security protocol, the Noise handshake
// authenticates the peer, the muxer is agreed inside the handshake or negotiated after it,
// and yamux runs on top. Shared by the transports that bring such a stream.
//
// Threading: the upgrade runs on the stream's executor. The upgrader holds no state per
// connection; one object serves any number of upgrades at once.
#pragma once

#include <memory>
#include <optional>

#include "p2p/base/keys.hpp"
#include "p2p/net/async_stream.hpp"
#include "p2p/net/connection_info.hpp"
#include "p2p/net/muxed_conn.hpp"
#include "p2p/net/transport.hpp"
#include "p2p/net/yamux_session.hpp"

namespace p2p::net {

class Upgrader {
 public:
  Upgrader(PrivateKey identity, yamux::Config yamux)
      : identity_(std::move(identity)), yamux_(yamux) {}

  // Upgrades `raw`, whose addresses and direction `info` holds; the result carries `info`
  // with the authenticated peer filled in. An outbound upgrade expects `expected` on the
  // other end. `raw` is closed when the upgrade fails. Not bounded in time: callers race it
  // against their own deadline.
  Task<Result<std::shared_ptr<MuxedConn>>> upgrade(std::unique_ptr<AsyncStream> raw,
                                                   ConnectionInfo info,
                                                   std::optional<PeerId> expected,
                                                   Admission& admission) const;
  // As upgrade, with the handshake roles given rather than taken from the direction: in a
  // TCP simultaneous open both ends dialled, and the hole punch decides which one acts as
  // the client (multistream dialer, Noise initiator, yamux client).
  Task<Result<std::shared_ptr<MuxedConn>>> upgradeAs(std::unique_ptr<AsyncStream> raw,
                                                     ConnectionInfo info,
                                                     std::optional<PeerId> expected,
                                                     Admission& admission, bool client) const;

 private:
  PrivateKey identity_;
  yamux::Config yamux_;
};

}  // namespace p2p::net
