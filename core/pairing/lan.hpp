// This machine's network interfaces as the pairing code sees them: which interfaces are
// the physical local network (as opposed to VPNs, tunnels and host-internal bridges), the
// IPv6 networks those interfaces are on, and whether a remote IPv6 address lies in one of
// them. A device that connects from inside such a network is in the same place as this one.
//
// Every function is thread-safe. listInterfaces() and the lanIPv6Networks() overload
// without arguments read the system's interface list afresh on each call; the others are
// pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/multiaddr.hpp"

namespace core {

// One address of an interface with its network mask: 4 mask bytes for an IPv4 network,
// 16 for an IPv6 one.
struct IpNetwork {
  p2p::IpAddress ip;
  std::vector<uint8_t> mask;

  // The network of `ip` with a contiguous mask of `bits` leading ones (clamped to the
  // address size).
  static IpNetwork withPrefix(const p2p::IpAddress& ip, int bits);
};

// One network interface: its name, its IFF_* flags (<net/if.h>) and its addresses.
struct Interface {
  std::string name;
  unsigned int flags = 0;
  std::vector<IpNetwork> addrs;
};

// The system's interfaces with their IPv4 and IPv6 addresses; empty when the list cannot
// be read.
std::vector<Interface> listInterfaces();

// True for an interface that is up and broadcast-capable, neither loopback nor
// point-to-point, and whose name does not mark a VPN, tunnel or host-internal bridge.
bool physicalLAN(const Interface& ifc);

// True when `addr` is a global unicast IPv6 address (not IPv4-mapped) inside one of the
// IPv6 `networks` whose mask is contiguous and at least 64 bits long.
bool sameIPv6Subnet(const p2p::IpAddress& addr, std::span<const IpNetwork> networks);

// The IPv6 global unicast addresses (with their masks) of the interfaces physicalLAN
// accepts; IPv4 and IPv4-mapped addresses are left out.
std::vector<IpNetwork> lanIPv6Networks(std::span<const Interface> interfaces);
// The same for this machine's interfaces, read now; none when they cannot be read.
std::vector<IpNetwork> lanIPv6Networks();

}  // namespace core
