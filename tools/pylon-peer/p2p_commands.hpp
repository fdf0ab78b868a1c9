// pylon-peer commands that exercise the libp2p stack alone: listen, ping, echo.
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

inline constexpr const char* kEchoProtocol = "/echo/1.0.0";

int cmdListen(const Args& args);
int cmdPing(const Args& args);
int cmdEcho(const Args& args);

}  // namespace peer_tool
