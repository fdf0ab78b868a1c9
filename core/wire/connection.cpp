#include "core/wire/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace core {
namespace {

using p2p::proto::kDns;
using p2p::proto::kDns4;
using p2p::proto::kDns6;
using p2p::proto::kDnsaddr;
using p2p::proto::kIp4;
using p2p::proto::kIp6;
using p2p::proto::kIp6zone;

// An address range: the leading `bits` bits of `base`. IPv4 ranges use the first four
// bytes of `base`.
struct Range {
  std::array<uint8_t, 16> base;
  int bits;
};

constexpr Range v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return Range{{a, b, c, d}, bits};
}

// Private IPv4 ranges: loopback, RFC 1918, carrier-grade NAT (RFC 6598) and link-local.
constexpr Range kPrivate4[] = {
    v4(127, 0, 0, 0, 8),   v4(10, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),
    v4(172, 16, 0, 0, 12), v4(192, 168, 0, 0, 16), v4(169, 254, 0, 0, 16),
};

// IPv4 ranges that never lead to a device on the internet: "this network", IETF protocol
// assignments, the documentation networks, 6to4 relay anycast, benchmarking, multicast,
// reserved and broadcast.
constexpr Range kUnroutable4[] = {
    v4(0, 0, 0, 0, 8),          v4(192, 0, 0, 0, 26),  v4(192, 0, 2, 0, 24),
    v4(192, 88, 99, 0, 24),     v4(198, 18, 0, 0, 15), v4(198, 51, 100, 0, 24),
    v4(203, 0, 113, 0, 24),     v4(224, 0, 0, 0, 4),   v4(240, 0, 0, 0, 4),
    v4(255, 255, 255, 255, 32),
};

constexpr Range kGlobalUnicast6 = {{0x20}, 3};
constexpr Range kMulticast6 = {{0xff}, 8};
constexpr Range kDocumentation6 = {{0x20, 0x01, 0x0d, 0xb8}, 32};
// NAT64 prefixes (RFC 6052 well-known and RFC 8215 local-use): such addresses reach
// IPv4 hosts on the internet through a translator.
constexpr Range kNat64[] = {
    {{0x00, 0x64, 0xff, 0x9b}, 96},
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},
};
constexpr Range kPrivate6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0xfc}, 7},                                              // unique local
    {{0xfe, 0x80}, 10},                                       // link-local
};

constexpr Range kLinkLocal4 = v4(169, 254, 0, 0, 16);
constexpr Range kLinkLocalMulticast4 = v4(224, 0, 0, 0, 24);
constexpr Range kLinkLocal6 = {{0xfe, 0x80}, 10};

// An IP taken from an ip4 or ip6 component. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// also exposes its IPv4 form, so that loopback and link-local tests see through it the
// way a socket would.
struct Ip {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  std::optional<std::array<uint8_t, 16>> mapped4;  // the IPv4 of a mapped address
};

bool inRange(const std::array<uint8_t, 16>& ip, const Range& r) {
  int bits = r.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (r.base[i] & mask)) return false;
  }
  return true;
}

template <size_t N>
bool inAny(const std::array<uint8_t, 16>& ip, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    if (inRange(ip, r)) return true;
  }
  return false;
}

// The first component, skipping IPv6 zones; nullopt when there is none.
std::optional<Multiaddr::Component> firstComponent(const Multiaddr& addr) {
  for (auto& c : addr.components()) {
    if (c.code != kIp6zone) return std::move(c);
  }
  return std::nullopt;
}

std::optional<Ip> ipOf(const Multiaddr::Component& c) {
  Ip ip;
  if (c.code == kIp4 && c.value.size() == 4) {
    std::copy(c.value.begin(), c.value.end(), ip.bytes.begin());
    return ip;
  }
  if (c.code == kIp6 && c.value.size() == 16) {
    ip.v6 = true;
    std::copy(c.value.begin(), c.value.end(), ip.bytes.begin());
    static constexpr Range kMapped4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
    if (inRange(ip.bytes, kMapped4)) {
      std::array<uint8_t, 16> four{};
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), four.begin());
      ip.mapped4 = four;
    }
    return ip;
  }
  return std::nullopt;
}

std::optional<Ip> firstIp(const Multiaddr& addr) {
  auto c = firstComponent(addr);
  if (!c) return std::nullopt;
  return ipOf(*c);
}

// The IPv4 form of an address, direct or mapped.
const std::array<uint8_t, 16>* asV4(const Ip& ip) {
  if (!ip.v6) return &ip.bytes;
  return ip.mapped4 ? &*ip.mapped4 : nullptr;
}

bool isLoopbackIp(const Ip& ip) {
  if (auto* four = asV4(ip)) return (*four)[0] == 127;
  return inRange(ip.bytes, kPrivate6[0]);
}

bool isUnspecifiedIp(const Ip& ip) {
  if (auto* four = asV4(ip)) {
    return (*four)[0] == 0 && (*four)[1] == 0 && (*four)[2] == 0 && (*four)[3] == 0;
  }
  for (uint8_t b : ip.bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool isLinkLocalIp(const Ip& ip) {
  if (auto* four = asV4(ip)) {
    return inRange(*four, kLinkLocal4) || inRange(*four, kLinkLocalMulticast4);
  }
  // IPv6 multicast whose scope nibble is 2 (link-local), e.g. ff02::1.
  const bool linkLocalMulticast = ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x02;
  return inRange(ip.bytes, kLinkLocal6) || linkLocalMulticast;
}

bool isDnsFamily(uint32_t code) {
  return code == kDns || code == kDns4 || code == kDns6 || code == kDnsaddr;
}

// DNS names compare without regard to ASCII letter case (RFC 4343), and a fully
// qualified name's final root dot does not change the name.
std::string canonicalName(const p2p::Bytes& value) {
  std::string name(value.begin(), value.end());
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return name;
}

// True when `name` equals `domain` without its leading dot or ends with `domain`.
bool equalsOrUnder(std::string_view name, std::string_view domain) {
  return name == domain.substr(1) || name.ends_with(domain);
}

bool isLocalhostName(std::string_view name) {
  return name == "localhost" || name.ends_with(".localhost");
}

bool isPublicName(std::string_view name) {
  static constexpr std::string_view kSpecialDomains[] = {
      ".in-addr.arpa", ".ip6.arpa", ".invalid", ".home.arpa", ".local", ".test",
  };
  if (isLocalhostName(name)) return false;
  for (std::string_view domain : kSpecialDomains) {
    if (equalsOrUnder(name, domain)) return false;
  }
  return true;
}

int score(const ConnectionInfo& c) {
  const bool circuit = c.remote.isCircuit();
  if (!c.limited) return circuit ? 2 : 3;
  return circuit ? 0 : 1;
}

}  // namespace

bool isRelayCircuit(const Multiaddr& addr) { return addr.isCircuit(); }

bool notCircuit(const Multiaddr& addr) { return addr.empty() || !addr.isCircuit(); }

bool isPublicAddr(const Multiaddr& addr) {
  auto c = firstComponent(addr);
  if (!c) return false;
  if (isDnsFamily(c->code)) return isPublicName(canonicalName(c->value));
  auto ip = ipOf(*c);
  if (!ip) return false;
  if (!ip->v6) return !inAny(ip->bytes, kPrivate4) && !inAny(ip->bytes, kUnroutable4);
  if (inAny(ip->bytes, kNat64)) return true;
  return inRange(ip->bytes, kGlobalUnicast6) && !inRange(ip->bytes, kMulticast6) &&
         !inRange(ip->bytes, kDocumentation6);
}

bool isPrivateAddr(const Multiaddr& addr) {
  auto c = firstComponent(addr);
  if (!c) return false;
  if (isDnsFamily(c->code)) return isLocalhostName(canonicalName(c->value));
  auto ip = ipOf(*c);
  if (!ip) return false;
  return ip->v6 ? inAny(ip->bytes, kPrivate6) : inAny(ip->bytes, kPrivate4);
}

bool isPrivateOrLoopback(const Multiaddr& addr) {
  if (isPrivateAddr(addr)) return true;
  auto ip = firstIp(addr);
  return ip && isLoopbackIp(*ip);
}

bool remoteDialable(const Multiaddr& addr) {
  // An empty address leads nowhere.
  if (addr.empty()) return false;
  if (addr.isCircuit()) return true;
  auto ip = firstIp(addr);
  if (!ip) return true;
  if (isLoopbackIp(*ip) || isUnspecifiedIp(*ip)) return false;
  return !isLinkLocalIp(*ip);
}

std::string transportName(const Multiaddr& addr) {
  using namespace p2p::proto;
  if (addr.has(kQuicV1) || addr.has(kQuic) || addr.has(kWebtransport)) return "QUIC";
  if (addr.has(kWss) || addr.has(kWs)) return "WebSocket";
  if (addr.has(kTcp)) return "TCP";
  return "";
}

std::vector<ConnectionInfo> liveConns(std::span<const ConnectionInfo> conns) {
  std::vector<ConnectionInfo> live;
  for (const auto& c : conns) {
    if (!c.closed) live.push_back(c);
  }
  return live;
}

bool hasUsableConn(std::span<const ConnectionInfo> conns) {
  for (const auto& c : conns) {
    if (!c.closed && !c.limited) return true;
  }
  return false;
}

const ConnectionInfo* bestConn(std::span<const ConnectionInfo> conns) {
  const ConnectionInfo* best = nullptr;
  int bestScore = -1;
  for (const auto& c : conns) {
    const int s = score(c);
    if (s > bestScore) {  // strictly greater: the earlier connection wins a tie
      best = &c;
      bestScore = s;
    }
  }
  return best;
}

ConnDetails connDetailOf(std::span<const ConnectionInfo> liveConnections) {
  const auto live = liveConns(liveConnections);
  const ConnectionInfo* best = bestConn(live);
  if (best == nullptr) return {};
  const Multiaddr& addr = best->remote;
  ConnDetails d;
  d.connected = true;
  d.Relayed = addr.isCircuit();
  if (auto ip = addr.valueOf(p2p::proto::kIp4)) {
    d.IP = *ip;
  } else if (auto ip6 = addr.valueOf(p2p::proto::kIp6)) {
    d.IP = *ip6;
  }
  d.OverLAN = isPrivateOrLoopback(addr);
  d.Transport = transportName(addr);
  return d;
}

std::string linkState(std::span<const ConnectionInfo> conns) {
  const auto live = liveConns(conns);
  const ConnectionInfo* best = bestConn(live);
  if (best == nullptr) return "down";
  size_t direct = 0, relayed = 0, limited = 0;
  for (const auto& c : conns) {
    (c.remote.isCircuit() ? relayed : direct)++;
    if (c.limited) limited++;
  }
  std::string transport = transportName(best->remote);
  if (transport.empty()) transport = "-";
  return "path=" + std::string(best->remote.isCircuit() ? "relayed" : "direct") +
         " limited=" + (best->limited ? "true" : "false") + " transport=" + transport +
         " conns=" + std::to_string(conns.size()) + " (direct=" + std::to_string(direct) +
         ", relayed=" + std::to_string(relayed) + ", limited=" + std::to_string(limited) + ")";
}

}  // namespace core
