// Direct links: the "ovp1:" text one device shows and another pastes to dial it without
// discovery. Choosing the node's reachable addresses, building the link from them and
// parsing a pasted link or plain multiaddr.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

inline constexpr std::string_view kDirectLinkPrefix = "ovp1:";
inline constexpr size_t kMaxDirectLinkAddrs = 4;

// The addresses at which other devices can reach the node `self`, each ending in
// "/p2p/<self>": its public interface addresses (publicInterfaceAddrs: QUIC first) and
// then the public ones of what the host advertises, `hostAddrs`, together at most one per
// network prefix and transport family and four in all (directBudget); and every relay
// circuit address of `hostAddrs`, outside that budget. Each text appears once. Empty when
// the node has neither a public nor a relay address.
std::vector<std::string> reachableAddrs(std::span<const p2p::Multiaddr> publicIfaceAddrs,
                                        std::span<const p2p::Multiaddr> hostAddrs,
                                        const p2p::PeerId& self);

// The addresses a link carries: QUIC ones first (by text), otherwise in the given order,
// at most kMaxDirectLinkAddrs.
std::vector<std::string> bestDirectAddrs(std::span<const std::string> addrs);

// "ovp1:" followed by the URL-safe base64 (no padding) of the JSON payload
// {"id": peerB58, "name": name (left out when empty), "addrs": addrs}.
std::string encodeDirectLink(std::string_view peerB58, std::string_view name,
                             std::span<const std::string> addrs);

// The link for a node whose reachable addresses are `reachable`: encodeDirectLink of
// their bestDirectAddrs, or nothing when there is no address to carry.
std::optional<std::string> buildDirectLink(std::string_view peerB58, std::string_view name,
                                           std::span<const std::string> reachable);

// The device a pasted link or address names.
struct DirectTarget {
  p2p::PeerId peer;
  std::vector<p2p::Multiaddr> addrs;  // without the trailing /p2p component
  std::string name;                   // empty for a plain address
};

// The device a direct link or address led to, once paired.
struct DirectPairing {
  p2p::PeerId peer;
  std::string name;
};

// Parses a pasted direct link or a multiaddr ending in /p2p/<peer>. Errors (kind
// kInvalidArgument) carry the sentence to show the user. When a link's addresses name
// several devices, the device of the first parsable address is taken.
p2p::Result<DirectTarget> parseDirectLink(std::string_view text);

}  // namespace core
