/*
 * Reduces addresses to strings that can be compared and picks the ones worth advertising. An
 * address becomes a key of IP prefix plus transport, and a budget object remembers the keys it
 * admitted, so a second address of the same network and transport is refused. Apart from that, a
 * list can be filtered to its public addresses with QUIC first, or flattened into one string for
 * spotting changes.
 */
#include "core/connectivity/addrspublish.hpp"

#include <algorithm>
#include <vector>

#include "core/wire/connection.hpp"

namespace core {

namespace {

// Drops leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
std::string hexGroup(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
  return out;
}

// The first four groups of the fully expanded IPv6 address (the /64 prefix). The
// compressed text form cannot be cut by counting colons: "2001:db8::1" and
// "2001:db8::2" share their /64 but not their first four colon-separated fields.
std::string ip6PrefixGroups(const p2p::Bytes& ip) {
  std::string out;
  for (size_t g = 0; g < 4; ++g) {
    if (g > 0) out += ':';
    out += hexGroup((static_cast<unsigned>(ip[2 * g]) << 8) | ip[2 * g + 1]);
  }
  return out;
}

std::string ip4PrefixParts(const std::string& text) {
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    pos = text.find('.', pos);
    if (pos == std::string::npos) return text;
    if (part < 2) ++pos;
  }
  return text.substr(0, pos);
}

}  // namespace

std::string addrPrefixKey(const p2p::Multiaddr& addr) {
  const std::string family = addr.has(p2p::proto::kQuicV1) ? "quic" : "tcp";
  for (const auto& c : addr.components()) {
    if (c.code == p2p::proto::kIp6) {
      // ip6PrefixGroups reads bytes 0 to 7 unchecked, so a value of another length must not reach
      // it.
      if (c.value.size() != 16) return addr.toString();
      return "6/" + ip6PrefixGroups(c.value) + "/" + family;
    }
  }
  if (auto ip4 = addr.valueOf(p2p::proto::kIp4)) {
    return "4/" + ip4PrefixParts(*ip4) + "/" + family;
  }
  return addr.toString();
}

bool directBudget::take(const p2p::Multiaddr& addr) {
  if (keys_.size() >= kMaxAddrs) return false;
  // A repeated key leaves the set unchanged and uses up none of the budget.
  return keys_.insert(addrPrefixKey(addr)).second;
}

std::vector<p2p::Multiaddr> publicInterfaceAddrs(std::span<const p2p::Multiaddr> ifaceAddrs) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& addr : ifaceAddrs) {
    if (isPublicAddr(addr)) out.push_back(addr);
  }
  std::stable_partition(out.begin(), out.end(),
                        [](const p2p::Multiaddr& a) { return a.has(p2p::proto::kQuicV1); });
  return out;
}

std::string addrFingerprint(std::span<const p2p::Multiaddr> addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& addr : addrs) {
    if (addr.empty() || isRelayCircuit(addr)) continue;
    std::string text = addr.toString();
    if (text.starts_with("/ip4/127.") || text.starts_with("/ip6/::1/")) continue;
    texts.push_back(std::move(text));
  }
  // Sorting makes the result independent of the order the addresses came in.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '|';
    out += texts[i];
  }
  return out;
}

}  // namespace core
