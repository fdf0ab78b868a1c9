// The rendezvous broker client without the node: where the broker is, one post of an
// entry under a key and one read of the entries under a key. The node's report loop,
// presence reads and code lookups (broker_node.cpp) build on these.
//
// Thread-safety: every function may be called from any thread; requests are independent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/connectivity/broker_wire.hpp"
#include "p2p/base/error.hpp"

namespace core {

// Every broker request is bounded by this, connecting included.
inline constexpr std::chrono::milliseconds kBrokerTimeout{12000};

// The broker's base address: `configured` when not empty, else the environment variable
// PYLON_RENDEZVOUS_URL when set and not empty, else the build's default. A trailing "/"
// is dropped.
std::string rendezvousBase(std::string_view configured);
// The address of one key at the broker: base, path, key (keys need no escaping).
std::string rendezvousURL(std::string_view base, std::string_view key);

// One POST of `entry` under `key`. The status is of no interest (the next report posts
// again); the error is returned for tests and logs only.
p2p::Status postRendezvous(const Context& ctx, std::string_view base, std::string_view key,
                           const rvEntry& entry);

// One read. `answered` is false on a transport error, a status outside 200..299 or a
// body that is not an answer object; then the other fields are empty.
struct brokerRead {
  bool answered = false;
  std::vector<rvEntry> entries;
  std::string relays;
  // Why the broker did not answer (empty when it did).
  std::string failure;
};
brokerRead fetchRendezvous(const Context& ctx, std::string_view base, std::string_view key);

}  // namespace core
