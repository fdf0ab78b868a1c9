// What is known of one connection: the authenticated peer, both addresses, the direction
// and whether it runs under a relay's limits. Transports fill in what the handshake
// established; the host adds its own id and the time it took the connection over. A
// snapshot: the connection may close right after it was taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p {

enum class Direction { kUnknown, kInbound, kOutbound };

struct ConnectionInfo {
  uint64_t id = 0;   // unique within the host's life
  PeerId peer;       // the authenticated remote peer
  Multiaddr remote;  // remote multiaddr (the circuit address for a relayed connection)
  Multiaddr local;   // the address this side of the connection is bound to
  Direction direction = Direction::kUnknown;
  bool limited = false;  // a relay circuit under the relay's limits
  bool closed = false;
  std::chrono::system_clock::time_point opened;
};

}  // namespace p2p
