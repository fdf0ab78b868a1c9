// The connection record lives with the transports that fill it in; this header keeps the
// host's users compiling while they move to p2p/net/connection_info.hpp.
#pragma once

#include "p2p/net/connection_info.hpp"
