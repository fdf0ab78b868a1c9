// The log lines that explain the node's addresses, reachability and relay reservations,
// and the address fingerprint's notion of a direct address.
//
// All functions are pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// "addrs: publishing N (direct=… ip4=… ip6=…, circuit=…) — libp2p=…, interfaces=…": the
// list advertised, how many addresses the stack passed in and how many interface addresses
// were appended.
std::string addrsPublishedLine(std::span<const p2p::Multiaddr> published, size_t fromStack,
                               size_t fromInterfaces);

// "Unknown", "Public", "Private", or "(unrecognized)" for any other value.
std::string reachabilityText(int value);

// The addresses a peer could dial directly: not relay circuits, not IPv4 or IPv6 loopback.
std::vector<p2p::Multiaddr> directAddrs(std::span<const p2p::Multiaddr> addrs);

// " — directly dialable, …" and the other explanations of a reachability value;
// `ownRelays` are the relays this device was configured with (none: public relays).
std::string reachabilitySuffix(int value, std::span<const p2p::PeerId> ownRelays);

// "reachability: <text> addrs=[…]<suffix>" for the host's current addresses.
std::string reachabilityLine(int value, std::span<const p2p::Multiaddr> hostAddrs,
                             std::span<const p2p::PeerId> ownRelays);

// "relay: reservation none circuit-addrs=0" or "relay: reservation relays=[…] circuit-addrs=N"
// with each relay once, labelled "(ours)" or "(public)".
std::string relayReservationLine(std::span<const p2p::Multiaddr> circuitAddrs,
                                 std::span<const p2p::PeerId> ownRelays);

// "reachability: per-address reachable=[…] unreachable=[…] unknown=N".
std::string perAddrReachabilityLine(std::span<const p2p::Multiaddr> reachable,
                                    std::span<const p2p::Multiaddr> unreachable, size_t unknown);

}  // namespace core
