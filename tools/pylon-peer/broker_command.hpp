// pylon-peer broker: a rendezvous broker for self-hosting and for tests.
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

int cmdBroker(const Args& args);

}  // namespace peer_tool
