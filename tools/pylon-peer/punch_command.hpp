#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

// punch --relay MA [--listen MA]... [--dial CIRCUIT_MA] [--timeout S]: reserves with the
// relay, optionally dials a peer through it, and lets hole punching upgrade the relayed
// connection. Prints {"peerId","addrs"}, the reservation, one {"event":"holepunch",...} line
// per punch event, and {"event":"direct","addr":...} when a direct connection to a peer is
// up (exit 0) or {"event":"timeout"} (exit 1).
int cmdPunch(const Args& args);

}  // namespace peer_tool
