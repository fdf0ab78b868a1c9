// What the host tells its users about one connection. A snapshot: the connection may
// close right after it was taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p {

enum class Direction { kUnknown, kInbound, kOutbound };

struct ConnectionInfo {
  uint64_t id = 0;      // unique within the host's life
  PeerId peer;          // the authenticated remote peer
  Multiaddr remote;     // remote multiaddr (the circuit address for a relayed connection)
  Direction direction = Direction::kUnknown;
  bool limited = false;  // a relay circuit under the relay's limits
  bool closed = false;
  std::chrono::system_clock::time_point opened;
};

}  // namespace p2p
