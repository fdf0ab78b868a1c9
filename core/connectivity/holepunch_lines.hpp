// The log line of each hole-punching event: "holepunch: peer=<last 8 of the id> event=…";
// the lines of a direct connection that came up end in " transport=tcp" or " transport=quic".
//
// Pure and thread-safe.
#pragma once

#include <string>

#include "p2p/dcutr/holepunch.hpp"

namespace core {

// Durations are rounded to whole milliseconds; error texts are cut to one line of at most
// 240 bytes, "-" when empty.
std::string holePunchTraceLine(const p2p::dcutr::Event& e);

}  // namespace core
