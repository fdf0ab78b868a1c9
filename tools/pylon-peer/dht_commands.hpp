// pylon-peer dht: the DHT client alone, on a bare host, against DHT servers the caller
// names (tests and benchmarks run a bed of them on loopback).
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

int cmdDht(const Args& args);

}  // namespace peer_tool
