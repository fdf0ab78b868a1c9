#include "core/pairing/lan.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "core/base/text.hpp"

namespace core {
namespace {

// Interface names that never carry the physical local network, by prefix of the
// lower-cased name.
//
// VPNs and tunnels: a remote address inside a VPN's prefix is somewhere on the internet,
// however close its numbers look. Most of these interfaces are already ruled out by their
// flags (point-to-point, no broadcast), but tap devices, WireGuard-over-bridge setups and
// some tunnel drivers present themselves as broadcast Ethernet, so the names decide too.
// The first group keeps the names other systems use (harmless here); "sit", "gre", "ip6"
// (ip6tnl, ip6gre, ip6_vti), "vti" and "xfrm" are Linux's own tunnel drivers.
//
// Container and virtual-machine networks: Docker ("docker0", "br-<id>" for user networks,
// "veth*" for each container's end), Podman, libvirt ("virbr"), VMware ("vmnet"),
// VirtualBox host-only ("vboxnet"), LXC/LXD, CNI and flannel bridges are networks inside
// this machine. A peer on one of them is a guest of this host, not a device in the room,
// so their prefixes must not make an address count as local. A plain "br0" or "bridge0"
// is different: it is what users make to bridge a physical NIC for their VMs, and then it
// carries the real LAN address, so only Docker's "br-" form is listed.
constexpr std::string_view kNotLANPrefixes[] = {
    // VPNs and tunnels.
    "utun", "ipsec", "ppp", "pdp_ip", "awdl", "llw", "gif", "stf", "tun", "tap", "wg", "zt",
    "tailscale", "sit", "gre", "ip6", "vti", "xfrm",
    // Host-internal container and VM networks.
    "docker", "veth", "br-", "podman", "virbr", "vmnet", "vboxnet", "lxc", "lxdbr", "cni",
    "flannel"};

bool isIPv4Mapped(const p2p::IpAddress& ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.v6 && std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin());
}

// Global unicast in the sense the peer products use: any IPv6 address that is not
// unspecified, loopback, multicast (ff00::/8) or link-local unicast (fe80::/10). Unique
// local addresses (fc00::/7) count.
bool isGlobalUnicastV6(const p2p::IpAddress& ip) {
  if (!ip.v6 || isIPv4Mapped(ip)) return false;
  if (ip.isUnspecified() || ip.isLoopback()) return false;
  if (ip.bytes[0] == 0xff) return false;
  if (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80) return false;
  return true;
}

// The number of leading one bits of a contiguous mask, or -1 when the mask is not
// contiguous.
int contiguousOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool zeroSeen = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = ((b >> bit) & 1) != 0;
      if (one && zeroSeen) return -1;
      if (one) {
        ++ones;
      } else {
        zeroSeen = true;
      }
    }
  }
  return ones;
}

std::optional<p2p::IpAddress> ipOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  p2p::IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace

IpNetwork IpNetwork::withPrefix(const p2p::IpAddress& ip, int bits) {
  const int size = ip.v6 ? 16 : 4;
  bits = std::clamp(bits, 0, size * 8);
  IpNetwork n{ip, std::vector<uint8_t>(static_cast<size_t>(size), 0)};
  for (int i = 0; i < bits; ++i) n.mask[static_cast<size_t>(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return n;
}

std::vector<Interface> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs gives one entry per address (and one without an IP per link); group them by
  // name in the order the names first appear.
  std::vector<Interface> out;
  std::map<std::string, size_t> index;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh) out.push_back(Interface{name, a->ifa_flags, {}});
    Interface& ifc = out[it->second];
    auto ip = ipOf(a->ifa_addr);
    if (!ip) continue;
    auto mask = ipOf(a->ifa_netmask);
    IpNetwork net{*ip, {}};
    if (mask && mask->v6 == ip->v6) {
      net.mask.assign(mask->bytes.begin(), mask->bytes.begin() + (ip->v6 ? 16 : 4));
    } else {
      // No usable mask: treat the address as a host route, which matches only itself.
      net = IpNetwork::withPrefix(*ip, ip->v6 ? 128 : 32);
    }
    ifc.addrs.push_back(std::move(net));
  }
  ::freeifaddrs(list);
  return out;
}

bool physicalLAN(const Interface& ifc) {
  if ((ifc.flags & IFF_UP) == 0 || (ifc.flags & IFF_BROADCAST) == 0) return false;
  if ((ifc.flags & IFF_LOOPBACK) != 0 || (ifc.flags & IFF_POINTOPOINT) != 0) return false;
  const std::string name = asciiLower(ifc.name);
  for (std::string_view p : kNotLANPrefixes) {
    if (name.starts_with(p)) return false;
  }
  return true;
}

bool sameIPv6Subnet(const p2p::IpAddress& addr, std::span<const IpNetwork> networks) {
  if (!isGlobalUnicastV6(addr)) return false;
  for (const IpNetwork& n : networks) {
    if (!n.ip.v6 || n.mask.size() != 16) continue;
    if (contiguousOnes(n.mask) < 64) continue;
    bool inside = true;
    for (size_t i = 0; i < 16 && inside; ++i) {
      inside = (addr.bytes[i] & n.mask[i]) == (n.ip.bytes[i] & n.mask[i]);
    }
    if (inside) return true;
  }
  return false;
}

std::vector<IpNetwork> lanIPv6Networks(std::span<const Interface> interfaces) {
  std::vector<IpNetwork> out;
  for (const Interface& ifc : interfaces) {
    if (!physicalLAN(ifc)) continue;
    for (const IpNetwork& n : ifc.addrs) {
      if (isGlobalUnicastV6(n.ip)) out.push_back(n);
    }
  }
  return out;
}

std::vector<IpNetwork> lanIPv6Networks() {
  const std::vector<Interface> all = listInterfaces();
  return lanIPv6Networks(all);
}

}  // namespace core
