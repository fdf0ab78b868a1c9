// The prefix budget that bounds how many interface addresses the node adds to what it
// advertises, the choice of public interface addresses, and the fingerprint that tells a
// real address change from churn.
//
// The functions are pure and thread-safe. A directBudget is a short-lived local value
// (one per address list being built) and is not synchronised.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/multiaddr.hpp"

namespace core {

// The network prefix and transport family of an address: "6/" + the first four groups
// of the IPv6 address, "4/" + the first three parts of the IPv4 address, each followed by
// "/quic" or "/tcp"; the whole address text when it has no IP.
std::string addrPrefixKey(const p2p::Multiaddr& addr);

// Admits at most kMaxAddrs addresses and at most one per prefix key.
class directBudget {
 public:
  static constexpr size_t kMaxAddrs = 4;

  // Admits the address and records its key, or refuses it when the budget is spent or
  // its key was already admitted.
  bool take(const p2p::Multiaddr& addr);

 private:
  std::set<std::string> keys_;
};

// The public addresses among the interface listen addresses `ifaceAddrs`: those with a
// quic-v1 component first, then the others, each group in the given order.
std::vector<p2p::Multiaddr> publicInterfaceAddrs(std::span<const p2p::Multiaddr> ifaceAddrs);

// The sorted texts of the direct, non-loopback addresses joined with "|": equal
// fingerprints mean no address a peer could use has changed.
std::string addrFingerprint(std::span<const p2p::Multiaddr> addrs);

}  // namespace core
