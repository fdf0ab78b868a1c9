// The error of a dial that tried individual addresses: one cause per address, an overall
// cause, and how many per-address errors were not recorded.
#pragma once

#include <string>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"

namespace p2p {

struct AddrDialError {
  Multiaddr addr;
  std::string cause;  // may be empty
};

struct DialErrorDetail : ErrorPayload {
  std::vector<AddrDialError> addrErrors;
  std::string cause;     // overall cause, may be empty
  size_t skipped = 0;    // per-address errors the dialer did not record
};

// Builds the error value of such a dial. Its message lists the causes; the detail is
// kept so that callers can render it their own way (see dialErrorDetail).
Error makeDialError(DialErrorDetail detail);

// The per-address detail of an error made by makeDialError (also through wrapping errors),
// or null for any other error.
const DialErrorDetail* dialErrorDetail(const Error& error);

}  // namespace p2p
