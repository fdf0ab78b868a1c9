// NAT helpers for `pylon-peer listen`: --autonat-server on serves dial-back requests
// (dialling non-public addresses too: the tool runs in test beds); --autonat-ask MA
// (repeatable) connects to those servers and runs the client with short intervals, printing
// {"event":"reachability","value":...} on each change of verdict; --portmap on maps the TCP
// and QUIC listen ports on the gateway, printing {"event":"mapped","addrs":[...]} on each
// change, and the mapper's log lines on stderr ("log: portmap: ...").
#pragma once

#include <memory>

#include "p2p/host/host.hpp"
#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

// Makes the host advertise the gateway's external addresses once --portmap has them.
void addMappedAddrs(p2p::HostConfig& cfg);

// Keeps what it started alive; empty when neither flag was given.
std::shared_ptr<void> startNatHelpers(const Args& args, const std::shared_ptr<p2p::Host>& host);

}  // namespace peer_tool
