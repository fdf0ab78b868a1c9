// pylon-peer commands in which this device pairs outward as a Pylon: by the other device's
// connecting code, or by its direct link; and this device's own direct link.
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

int cmdConnect(const Args& args);
int cmdLink(const Args& args);
int cmdPairLink(const Args& args);

}  // namespace peer_tool
