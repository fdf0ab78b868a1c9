// pylon-peer commands that run our node: `serve` is a headless Pylon on a state folder; the
// others play the main app's side (pair by code, heartbeat, update notice, sync frames).
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

int cmdServe(const Args& args);
int cmdPair(const Args& args);
int cmdBeat(const Args& args);
int cmdNotice(const Args& args);
int cmdSync(const Args& args);

}  // namespace peer_tool
