// pylon-peer commands that run our node: `serve` is a headless Pylon on a state folder; the
// others play the main app's side (pair by code, heartbeat, update notice, sync frames).
#pragma once

#include <functional>

#include "tools/pylon-peer/options.hpp"

namespace core {
class Node;
}  // namespace core

namespace peer_tool {

// `setup` runs once the node exists, before it starts sharing and prints its first line
// (other commands build on serve with it).
int cmdServe(const Args& args, const std::function<void(core::Node&)>& setup = {});
int cmdPair(const Args& args);
int cmdBeat(const Args& args);
int cmdNotice(const Args& args);
int cmdSync(const Args& args);

}  // namespace peer_tool
