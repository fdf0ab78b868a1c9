// The HTTP client of the rendezvous broker: one request through libcurl, driven by its
// multi interface so that the caller's context is checked every few tens of milliseconds
// and the request is abandoned as soon as the context ends.
//
// Only https:// addresses are used, or plain http:// to a loopback host (a broker on this
// machine, for tests and development); redirects are not followed. The response body is
// read up to a limit and the transfer is cut there. Thread-safety: every call is
// independent and may run on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "p2p/base/error.hpp"

namespace core {

struct brokerRequest {
  std::string url;
  // "GET", or "POST" with `body` sent as application/json.
  bool post = false;
  std::string body;
  // Bounds the whole exchange, connecting included.
  std::chrono::milliseconds timeout{12000};
  // Bytes of the response body kept; a longer body fails with kResourceLimit.
  size_t maxBody = 0;
};

struct brokerReply {
  long status = 0;
  std::string body;
};

// Errors: kInvalidArgument for an address that is not https:// (or http:// to loopback);
// kTimeout when `timeout` passed; kCancelled/kTimeout of the context; kResourceLimit for a
// body over `maxBody`; kUnavailable for every other transport failure. A reply of any
// status is a success.
p2p::Result<brokerReply> brokerExchange(const Context& ctx, const brokerRequest& req);

// Whether `url` may be used: https, or http to a loopback host. The error names the rule.
p2p::Status checkBrokerAddress(std::string_view url);

}  // namespace core
