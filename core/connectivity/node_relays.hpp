// The node's relay client: its reservations (own relays first, public ones only as the
// fallback of relays.hpp), the broker's seam for the relay list it serves, and the dropping
// of public reservations once own relays are known.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/connectivity/relays.hpp"
#include "p2p/relay/auto_relay.hpp"

namespace core {

struct NodeRelays {
  std::shared_ptr<p2p::circuit::AutoRelay> client;
  // Per public relay, when its drop was last logged.
  std::mutex dropMu;
  std::map<p2p::PeerId, std::chrono::steady_clock::time_point> droppedRelayAt;
};

inline constexpr std::chrono::minutes kRelayDropLogMute{10};
inline constexpr std::chrono::minutes kOwnRelayAddrTtl{10};

}  // namespace core
