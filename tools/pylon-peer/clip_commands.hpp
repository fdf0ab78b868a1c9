// pylon-peer clipboard commands: `clip send` plays the main app sending one item to a
// device; `clip listen` is `serve` that also prints every item it receives and answers
// with receipts.
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

// argv[first] is the subcommand ("send" or "listen").
int cmdClip(int argc, char** argv, int first);

}  // namespace peer_tool
