/*
 * Builds the log text about the node's addresses, reachability and relays, and picks the direct
 * addresses out of a list. The functions work from their arguments alone, keep no state and need
 * no order of calls. reachabilityLine joins three of the others: the word for the value, the
 * filtered host addresses, and the explanation that depends on the configured relays.
 */
#include "core/connectivity/netchange_lines.hpp"

#include "core/base/format.hpp"
#include "core/connectivity/dialcandidates.hpp"

namespace core {
namespace {

// Base58 peer ids of one key type begin with the same characters, so the tail tells them apart.
std::string lastEight(const std::string& s) { return s.size() > 8 ? s.substr(s.size() - 8) : s; }

std::string ownRelayLabel(std::span<const p2p::PeerId> ownRelays) {
  if (ownRelays.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < ownRelays.size(); ++i) {
    if (i > 0) out += ' ';
    out += lastEight(ownRelays[i].toBase58());
  }
  return out + "]";
}

}  // namespace

std::string addrsPublishedLine(std::span<const p2p::Multiaddr> published, size_t fromStack,
                               size_t fromInterfaces) {
  int direct = 0, ip4 = 0, ip6 = 0, circuit = 0;
  for (const auto& a : published) {
    // Circuits are counted first and skipped, because a relay address usually starts with the
    // relay's own IP and would otherwise count as ip4 or ip6.
    if (a.isCircuit()) {
      circuit++;
      continue;
    }
    direct++;
    // An address of neither family, such as a DNS name, counts in direct alone, so ip4 plus ip6
    // may be less than direct.
    if (a.has(p2p::proto::kIp6)) {
      ip6++;
    } else if (a.has(p2p::proto::kIp4)) {
      ip4++;
    }
  }
  return formatf("addrs: publishing %d (direct=%d ip4=%d ip6=%d, circuit=%d) — libp2p=%d, interfaces=%d",
                 published.size(), direct, ip4, ip6, circuit, fromStack, fromInterfaces);
}

std::string reachabilityText(int value) {
  switch (value) {
    case 0:
      return "Unknown";
    case 1:
      return "Public";
    case 2:
      return "Private";
    default:
      return "(unrecognized)";
  }
}

std::vector<p2p::Multiaddr> directAddrs(std::span<const p2p::Multiaddr> addrs) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.empty() || a.isCircuit()) continue;
    const std::string t = a.toString();
    if (t.starts_with("/ip4/127.") || t.starts_with("/ip6/::1/")) continue;
    out.push_back(a);
  }
  return out;
}

std::string reachabilitySuffix(int value, std::span<const p2p::PeerId> ownRelays) {
  if (value == 1) return " — directly dialable, no relay needed";
  if (value == 2) {
    if (!ownRelays.empty()) {
      return " — no directly dialable address, so connections will go through our relay " +
             ownRelayLabel(ownRelays) + " until hole punching gives a direct one";
    }
    return " — no directly dialable address, so connections will go through a PUBLIC relay "
           "(capped ~2 min/128 KB) (deploy our own and set PYLON_RELAY_ADDRS; see "
           "docs/PYLON-NETWORKING.md §3)";
  }
  return " — not yet determined";
}

std::string reachabilityLine(int value, std::span<const p2p::Multiaddr> hostAddrs,
                             std::span<const p2p::PeerId> ownRelays) {
  return formatf("reachability: %s addrs=%s%s", reachabilityText(value),
                 boundedAddrs(directAddrs(hostAddrs)), reachabilitySuffix(value, ownRelays));
}

std::string relayReservationLine(std::span<const p2p::Multiaddr> circuitAddrs,
                                 std::span<const p2p::PeerId> ownRelays) {
  if (circuitAddrs.empty()) return "relay: reservation none circuit-addrs=0";
  std::vector<std::string> relays;
  for (const auto& a : circuitAddrs) {
    const std::string t = a.toString();
    const size_t circ = t.find("/p2p-circuit");
    if (circ == std::string::npos) continue;
    const size_t p2p = t.rfind("/p2p/", circ);
    if (p2p == std::string::npos) continue;
    std::string id = t.substr(p2p + 5, circ - p2p - 5);
    if (std::find(relays.begin(), relays.end(), id) == relays.end()) relays.push_back(id);
  }
  std::string labels;
  for (const auto& id : relays) {
    bool ours = false;
    for (const auto& r : ownRelays) ours = ours || r.toBase58() == id;
    if (!labels.empty()) labels += ' ';
    labels += lastEight(id) + (ours ? "(ours)" : "(public)");
  }
  // The count is of addresses, not relays: two addresses through one relay give one label and
  // circuit-addrs=2.
  return formatf("relay: reservation relays=[%s] circuit-addrs=%d", labels, circuitAddrs.size());
}

std::string perAddrReachabilityLine(std::span<const p2p::Multiaddr> reachable,
                                    std::span<const p2p::Multiaddr> unreachable, size_t unknown) {
  return formatf("reachability: per-address reachable=%s unreachable=%s unknown=%d",
                 boundedAddrs(reachable), boundedAddrs(unreachable), unknown);
}

}  // namespace core
