/*
 * Checks how a machine decides which networks are its local ones and whether an IPv6 address lies
 * on them. physicalLAN judges an interface by flags and name, lanIPv6Networks uses that verdict to
 * collect networks, and sameIPv6Subnet compares an address with the collected ones. The tables use
 * invented interfaces; only the last test reads those of the machine it runs on.
 */
#include "core/pairing/lan.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace core {
namespace {

// The flags of an ordinary Ethernet port. Rows that test a flag add or remove just one, so a
// failing row names its cause.
constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
p2p::IpAddress ip(std::string_view text) { return *p2p::IpAddress::parse(text); }
IpNetwork net(std::string_view text, int bits) { return IpNetwork::withPrefix(ip(text), bits); }

// Names are matched whatever their case, as Tailscale0 shows. A short prefix isn't enough to
// refuse a bridge: br0 passes, while br- followed by an ID does not.
TEST(PhysicalLAN, InterfaceTable) {
  struct Case {
    const char* name;
    unsigned flags;
    bool want;
  } cases[] = {
      {"eth0", kUp, true},
      {"enp3s0", kUp, true},
      {"wlp2s0", kUp, true},
      {"br0", kUp, true},  // a user's bridge over the physical NIC
      {"eth1", kUp & ~IFF_UP, false},
      {"eth2", kUp & ~IFF_BROADCAST, false},
      {"lo", kUp | IFF_LOOPBACK, false},
      {"eth3", kUp | IFF_POINTOPOINT, false},
      // VPNs and tunnels, also when they claim to be broadcast Ethernet.
      {"utun3", kUp, false},
      {"tun0", kUp, false},
      {"tap0", kUp, false},
      {"wg0", kUp, false},
      {"Tailscale0", kUp, false},
      {"ztly5abc", kUp, false},
      {"ppp0", kUp, false},
      {"gretap1", kUp, false},
      {"ip6tnl0", kUp, false},
      // Networks inside this machine.
      {"docker0", kUp, false},
      {"br-3f2a9c1d7e", kUp, false},
      {"veth12ab34", kUp, false},
      {"virbr0", kUp, false},
      {"vmnet8", kUp, false},
      {"vboxnet0", kUp, false},
      {"lxcbr0", kUp, false},
      {"lxdbr0", kUp, false},
      {"cni0", kUp, false},
      {"flannel.1", kUp, false},
      {"podman0", kUp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(physicalLAN(Interface{c.name, c.flags, {}}), c.want);
  }
}

// 2001:470:1:2::99 and ::1/64 in that network agree in the first four groups, so they match;
// 2001:470:1:3::99 differs in the fourth. Under a /48 only three groups would count and it would
// match, which is why prefixes below 64 are refused.
TEST(SameIPv6Subnet, AddressAndNetworkTable) {
  struct Case {
    const char* name;
    const char* addr;
    std::vector<IpNetwork> nets;
    bool want;
  } cases[] = {
      {"same /64", "2001:470:1:2::99", {net("2001:470:1:2::1", 64)}, true},
      {"other /64", "2001:470:1:3::99", {net("2001:470:1:2::1", 64)}, false},
      {"longer prefix inside", "2001:470:1:2::1:5", {net("2001:470:1:2::1:1", 112)}, true},
      {"prefix below 64 is too wide", "2001:470:1:3::99", {net("2001:470:1:2::1", 48)}, false},
      {"second network matches",
       "2a02:1::7",
       {net("2001:470:1:2::1", 64), net("2a02:1::1", 64)},
       true},
      {"IPv4-mapped address", "::ffff:192.168.1.20", {net("::ffff:192.168.1.1", 96)}, false},
      {"link-local address", "fe80::1234", {net("fe80::1", 64)}, false},
      {"multicast address", "ff02::1", {net("ff02::2", 64)}, false},
      {"unique local counts", "fd00:1:2:3::9", {net("fd00:1:2:3::1", 64)}, true},
      {"IPv4 address", "192.168.1.20", {net("192.168.1.1", 24)}, false},
      {"no networks", "2001:470:1:2::99", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameIPv6Subnet(ip(c.addr), c.nets), c.want);
  }

  // A mask with a hole is not a prefix, however many bits it has.
  IpNetwork holey = net("2001:470:1:2::1", 80);
  // Clears the last bit of the first 64. Of the 80 set bits 79 remain, still more than 64, so a
  // check that only counted bits would accept the mask.
  holey.mask[7] = 0xfe;
  EXPECT_FALSE(sameIPv6Subnet(ip("2001:470:1:2::99"), std::vector<IpNetwork>{holey}));
  // An IPv4 network is never one of the IPv6 networks.
  IpNetwork v4mask = net("2001:470:1:2::1", 64);
  // Four mask bytes mark the network as IPv4, although its address is left as IPv6.
  v4mask.mask.resize(4);
  EXPECT_FALSE(sameIPv6Subnet(ip("2001:470:1:2::99"), std::vector<IpNetwork>{v4mask}));
}

TEST(LanIPv6Networks, OnlyGlobalAddressesOfPhysicalInterfaces) {
  const std::vector<Interface> ifs = {
      {"en0",
       kUp,
       {net("192.168.1.5", 24), net("fe80::1", 64), net("2001:470:1:2::5", 64),
        net("::ffff:10.0.0.1", 96)}},
      // A VPN with a global address: peers in its prefix are not on this network.
      {"utun3", kUp, {net("2a01:4f8:c0c:1::2", 64)}},
      {"docker0", kUp, {net("2001:db8:d0c::1", 64)}},
  };
  const auto nets = lanIPv6Networks(ifs);
  // Of en0's four addresses only 2001:470:1:2::5 is left: IPv4, link-local and IPv4-mapped ones
  // are dropped. The other two interfaces fail physicalLAN, so their global addresses don't count.
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].ip, ip("2001:470:1:2::5"));
  EXPECT_TRUE(sameIPv6Subnet(ip("2001:470:1:2::77"), nets));
  EXPECT_FALSE(sameIPv6Subnet(ip("2a01:4f8:c0c:1::9"), nets));
  EXPECT_FALSE(sameIPv6Subnet(ip("2001:db8:d0c::9"), nets));
}

TEST(ListInterfaces, ReadsLoopbackWithItsMask) {
  bool sawLoopback = false;
  for (const Interface& ifc : listInterfaces()) {
    for (const IpNetwork& n : ifc.addrs) {
      if (n.ip == ip("127.0.0.1")) {
        sawLoopback = true;
        EXPECT_NE(ifc.flags & IFF_LOOPBACK, 0u);
        // An IPv4 mask is expected in four bytes, here a /8, not widened to sixteen.
        EXPECT_EQ(n.mask, (std::vector<uint8_t>{255, 0, 0, 0}));
        EXPECT_FALSE(physicalLAN(ifc));
      }
    }
  }
  // Without this the test would pass with nothing checked if no interface had 127.0.0.1.
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace core
