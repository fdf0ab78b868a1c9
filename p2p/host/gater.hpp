// Connection gater: the five points at which the host asks whether a connection may go on.
// A refusal closes the connection before any stream is opened on it.
//
// The host calls these from its network threads, concurrently; implementations must be
// thread-safe and quick (no I/O).
#pragma once

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/connection_info.hpp"

namespace p2p {

class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  // Before any dial to the peer.
  virtual bool interceptPeerDial(const PeerId& /*peer*/) { return true; }
  // Before dialling one address of the peer.
  virtual bool interceptAddrDial(const PeerId& /*peer*/, const Multiaddr& /*addr*/) { return true; }
  // A raw inbound connection, before the security handshake.
  virtual bool interceptAccept(const Multiaddr& /*local*/, const Multiaddr& /*remote*/) {
    return true;
  }
  // After the security handshake: the remote peer is authenticated.
  virtual bool interceptSecured(Direction /*dir*/, const PeerId& /*peer*/,
                                const Multiaddr& /*local*/, const Multiaddr& /*remote*/) {
    return true;
  }
  // After the muxer is set up, before the connection is announced.
  virtual bool interceptUpgraded(const ConnectionInfo& /*conn*/) { return true; }

  // Whether the host keeps room for the peer. Connections and streams of peers that are not
  // trusted share smaller limits (ResourceLimits::untrusted*, HandlerThreadLimits), reach
  // only the blocking handlers that admit them, and are the ones closed when they sit idle
  // while the share is wanted. Asked after the security handshake, for each inbound stream,
  // and again whenever the host sorts out idle strangers. Every peer is trusted unless a
  // gater says otherwise.
  virtual bool trusted(const PeerId& /*peer*/) { return true; }
};

}  // namespace p2p
