// pylon-peer relay: a circuit relay v2 service, so that people can run their own relay.
#pragma once

#include <memory>
#include <vector>

#include "p2p/host/host.hpp"
#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

int cmdRelay(const Args& args);

// Host settings that let a pylon-peer host dial /p2p-circuit addresses; call
// bindRelayTransport on the host once it exists.
void addRelayTransport(p2p::HostConfig& cfg);
void bindRelayTransport(const std::shared_ptr<p2p::Host>& host);

// --relay MA (repeatable, each ending in /p2p/<relay>): listens for relayed connections and
// keeps a reservation with the first relay that grants one; prints
// {"event":"reserved","addrs":[...]} each time the circuit addresses change. Returns the
// relay client (null without --relay).
std::shared_ptr<void> startRelayClient(const Args& args, const std::shared_ptr<p2p::Host>& host);

}  // namespace peer_tool
