// multistream-select over an AsyncStream: runs a Dialer or Listener negotiation to the end.
// Bytes that arrive behind the last negotiation message belong to the selected protocol and
// are returned to the caller as `leftover`.
#pragma once

#include <string>
#include <vector>

#include "p2p/net/async_stream.hpp"
#include "p2p/net/multistream.hpp"

namespace p2p::net {

struct Negotiated {
  std::string protocol;
  Bytes leftover;
};

Task<Result<Negotiated>> negotiateOutbound(AsyncStream& s, std::vector<std::string> protocols);
Task<Result<Negotiated>> negotiateInbound(AsyncStream& s, mss::Listener::Matcher matcher);

}  // namespace p2p::net
