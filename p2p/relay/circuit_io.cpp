/*
 * Reads one delimited relay message of at most kMaxMessageSize bytes and decodes it, passing a
 * failed read on to the caller as the error.
 */
#include "p2p/relay/circuit_io.hpp"

#include "p2p/net/delimited_io.hpp"

namespace p2p::circuit {

net::Task<Result<HopMessage>> readHop(net::AsyncStream& s) {
  auto body = co_await net::readDelimited(s, kMaxMessageSize, "relay");
  if (!body) co_return fail(body.error());
  co_return decodeHop(*body);
}

net::Task<Result<StopMessage>> readStop(net::AsyncStream& s) {
  auto body = co_await net::readDelimited(s, kMaxMessageSize, "relay");
  if (!body) co_return fail(body.error());
  co_return decodeStop(*body);
}

}  // namespace p2p::circuit
