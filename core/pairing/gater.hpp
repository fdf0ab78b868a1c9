// The node's connection gater and its protection notifiee: devices that are not paired
// may connect in only while the pairing window is open, devices the user disconnected or
// forgot cannot connect either way, and connections of paired devices are never trimmed.
// Paired devices are the peers the host trusts: it keeps room for them however many
// strangers connect, and strangers' streams and threads share small limits of their own.
//
// Thread-safety: called from the host's threads at any time; they only read the registry
// under the node lock and log.
#pragma once

#include <memory>

#include "p2p/host/gater.hpp"
#include "p2p/host/host.hpp"

namespace core {

class Node;

// The protection tag of paired devices.
inline constexpr const char* kPinnedTag = "ov-pinned";

std::shared_ptr<p2p::ConnectionGater> makeNodeGater(Node& node);
p2p::Notifiee makeProtectNotifiee(Node& node);

}  // namespace core
