// A transport turns an address into a muxed connection to an authenticated peer, and accepts
// such connections on the addresses it listens on. Whatever it takes to get there (a TCP
// connection secured with Noise and multiplexed with yamux, a connection with streams of its
// own, a circuit through a relay) stays inside the transport; the host sees only the
// interfaces below and the muxed connection they produce.
//
// Threading: every operation runs on the executor it is awaited on (the host's network
// thread); a listener belongs to the executor it was made with. Transports keep no state
// per connection, so one object serves any number of dials and listeners.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/muxed_conn.hpp"

namespace p2p::net {

// The owner's say in one connection while it is set up. The transport asks once the remote
// peer has proven who it is, before it commits to anything past the security handshake; a
// refusal closes the connection there, and the dial or upgrade fails with the refusal's
// error as it stands. The admission must outlive the operation it was passed to.
class Admission {
 public:
  virtual ~Admission() = default;
  virtual Status secured(const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) = 0;
};

// An inbound connection that a listener accepted and that has exchanged nothing yet, so its
// owner can refuse it (close) before spending a handshake on it.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual const Multiaddr& localAddr() const = 0;
  virtual const Multiaddr& remoteAddr() const = 0;
  // Runs the transport's handshakes, bounded by its own timeout; the connection is closed
  // when they fail. The connection is not started yet. Called at most once.
  virtual Task<Result<std::shared_ptr<MuxedConn>>> upgrade(Admission& admission) = 0;
  virtual void close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next inbound connection. Fails with kCancelled once the listener was closed; other
  // failures (out of descriptors, say) may pass, and the caller may try again.
  virtual Task<Result<std::unique_ptr<Incoming>>> accept() = 0;
  virtual void close() = 0;
  // The bound address (port 0 replaced by the port picked).
  virtual const Multiaddr& localAddr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Whether dial and listen take the address. A caller picks the first transport that does.
  virtual bool canDial(const Multiaddr& addr) const = 0;
  virtual bool canListen(const Multiaddr& addr) const = 0;
  // Connects to `addr`, where `peer` is expected (anyone else fails the handshake), and
  // upgrades the connection, all bounded by the transport's own timeouts. The connection is
  // not started yet.
  virtual Task<Result<std::shared_ptr<MuxedConn>>> dial(Multiaddr addr, PeerId peer,
                                                        Admission& admission) = 0;
  virtual Result<std::unique_ptr<Listener>> listen(asio::any_io_executor ex,
                                                   const Multiaddr& addr) = 0;
};

using Transports = std::vector<std::shared_ptr<Transport>>;
// Builds the transports of a node that holds `identity` (the key its handshakes prove).
using TransportFactory = std::function<Transports(const PrivateKey& identity)>;

// The transports a host uses when it is given none.
Transports defaultTransports(const PrivateKey& identity);

}  // namespace p2p::net
