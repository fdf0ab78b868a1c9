/*
 * Tests helpers that group, limit, filter and summarise a device's addresses. A prefix key reduces
 * an address to its network and transport family, and the budget admits addresses one by one,
 * refusing a repeated key or a fifth place. A separate filter keeps public interface addresses and
 * puts QUIC first, while the fingerprint turns a list into one string that changes when the useful
 * addresses change. The budget is the one stateful piece, so the order of its calls decides the
 * result.
 */
#include "core/connectivity/addrspublish.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using p2p::Multiaddr;

// A text that fails to parse is recorded as a test failure, and the empty address returned lets
// the remaining cases run.
Multiaddr ma(const std::string& text) {
  auto addr = Multiaddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(Multiaddr());
}

// The key joins IP family, network and transport family: the /24 for IPv4, the /64 for IPv6. Ports
// drop out, WebSocket counts as tcp and WebTransport as quic. A DNS address has no network to cut,
// so its whole text is the key.
TEST(AddrPrefix, Keys) {
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"/ip4/93.184.216.34/tcp/4001", "4/93.184.216/tcp"},
      {"/ip4/93.184.216.34/udp/4001/quic-v1", "4/93.184.216/quic"},
      {"/ip4/93.184.216.34/udp/4001/quic-v1/webtransport", "4/93.184.216/quic"},
      {"/ip4/93.184.216.34/tcp/443/ws", "4/93.184.216/tcp"},
      {"/ip6/2606:4700:10:20:1:2:3:4/tcp/4001", "6/2606:4700:10:20/tcp"},
      // The /64 of a compressed address: "2a01:4f8::1" is 2a01:4f8:0:0:0:0:0:1.
      {"/ip6/2a01:4f8::1/udp/4001/quic-v1", "6/2a01:4f8:0:0/quic"},
      {"/ip6/2001:db8::5:0:0:1/tcp/1", "6/2001:db8:0:0/tcp"},
      {"/dns4/example.com/tcp/443", "/dns4/example.com/tcp/443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(addrPrefixKey(ma(c.addr)), c.want);
  }
}

TEST(AddrPrefix, BudgetAdmitsOnePerPrefixAndFourInAll) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::vector<bool> want;
  } cases[] = {
      {"two IPv4 in one /24",
       {"/ip4/93.184.216.34/tcp/4001", "/ip4/93.184.216.35/tcp/4001"},
       {true, false}},
      {"same /24, other transport family",
       {"/ip4/93.184.216.34/tcp/4001", "/ip4/93.184.216.35/udp/4001/quic-v1"},
       {true, true}},
      {"two IPv6 in one /64, each on QUIC and TCP",
       {"/ip6/2606:4700:10:20::1/udp/4001/quic-v1", "/ip6/2606:4700:10:20::1/tcp/4001",
        "/ip6/2606:4700:10:20::2/udp/4001/quic-v1", "/ip6/2606:4700:10:20::2/tcp/4001"},
       {true, true, false, false}},
      {"compressed IPv6 in one /64",
       {"/ip6/2a01:4f8::1/tcp/4001", "/ip6/2a01:4f8::2/tcp/4001"},
       {true, false}},
      {"six prefixes",
       {"/ip4/93.184.1.1/tcp/1", "/ip4/93.184.2.1/tcp/1", "/ip4/93.184.3.1/tcp/1",
        "/ip4/93.184.4.1/tcp/1", "/ip4/93.184.5.1/tcp/1", "/ip4/93.184.6.1/tcp/1"},
       {true, true, true, true, false, false}},
      {"a refused repeat does not use up a place",
       {"/ip4/93.184.1.1/tcp/1", "/ip4/93.184.1.2/tcp/1", "/ip4/93.184.2.1/tcp/1",
        "/ip4/93.184.3.1/tcp/1", "/ip4/93.184.4.1/tcp/1"},
       {true, false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new budget, because it remembers admitted prefixes and used places between
    // calls.
    directBudget budget;
    std::vector<bool> got;
    for (const auto& a : c.addrs) got.push_back(budget.take(ma(a)));
    EXPECT_EQ(got, c.want);
  }
}

// Five of the nine inputs go: loopback, private, link-local, shared 100.64 and documentation
// addresses. The survivors arrive as TCP, TCP, QUIC, QUIC; QUIC moves ahead while each group keeps
// its input order.
TEST(PublicInterfaceAddrs, KeepsPublicOnesQuicFirst) {
  const std::vector<Multiaddr> iface{
      ma("/ip4/127.0.0.1/tcp/4001"),           ma("/ip4/93.184.216.34/tcp/4001"),
      ma("/ip4/192.168.1.5/udp/4001/quic-v1"), ma("/ip6/2606:4700::1/tcp/4001"),
      ma("/ip6/fe80::1/udp/4001/quic-v1"),     ma("/ip4/93.184.216.34/udp/4001/quic-v1"),
      ma("/ip4/100.64.0.1/tcp/4001"),          ma("/ip6/2606:4700::1/udp/4001/quic-v1"),
      ma("/ip4/192.0.2.1/tcp/4001"),
  };
  std::vector<std::string> got;
  for (const auto& a : publicInterfaceAddrs(iface)) got.push_back(a.toString());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/ip4/93.184.216.34/udp/4001/quic-v1", "/ip6/2606:4700::1/udp/4001/quic-v1",
                     "/ip4/93.184.216.34/tcp/4001", "/ip6/2606:4700::1/tcp/4001"}));
  EXPECT_TRUE(publicInterfaceAddrs({}).empty());
}

TEST(AddrFingerprint, IgnoresLoopbackCircuitsAndOrder) {
  const std::string circuit =
      "/ip4/93.184.216.200/tcp/4001/p2p/12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD"
      "/p2p-circuit";
  const std::vector<Multiaddr> before{ma("/ip4/192.168.1.5/tcp/4001"),
                                      ma("/ip6/2606:4700::1/udp/4001/quic-v1"),
                                      ma("/ip4/127.0.0.1/tcp/4001")};
  // Differs from the first list by a second loopback pair, a circuit, an empty address and swapped
  // order, none of which may alter the fingerprint.
  const std::vector<Multiaddr> after{ma("/ip6/::1/tcp/4001"),
                                     ma("/ip6/2606:4700::1/udp/4001/quic-v1"),
                                     ma(circuit),
                                     Multiaddr(),
                                     ma("/ip4/192.168.1.5/tcp/4001"),
                                     ma("/ip4/127.0.0.2/udp/1/quic-v1")};
  // The private address stays in here, unlike in publicInterfaceAddrs.
  EXPECT_EQ(addrFingerprint(before),
            "/ip4/192.168.1.5/tcp/4001|/ip6/2606:4700::1/udp/4001/quic-v1");
  EXPECT_EQ(addrFingerprint(after), addrFingerprint(before));

  const std::vector<Multiaddr> moved{ma("/ip4/192.168.7.9/tcp/4001"),
                                     ma("/ip6/2606:4700::1/udp/4001/quic-v1")};
  EXPECT_NE(addrFingerprint(moved), addrFingerprint(before));
  EXPECT_EQ(addrFingerprint({}), "");
}

}  // namespace
}  // namespace core
