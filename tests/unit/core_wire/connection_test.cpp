/*
 * Checks how addresses are sorted into public, private, dialable and LAN classes, and how lists of
 * connections are ranked, filtered and summarised. The tests are mostly tables: ma, circuitVia and
 * conn turn the text in a row into Multiaddr or ConnectionInfo values, which go straight to the
 * function under test. The address tests come first because the connection tests build on the same
 * distinctions between direct, relayed and LAN links. The tests share only constants, so they can
 * run in any order.
 */
#include "core/wire/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

// Both IDs have to parse as /p2p/ components, otherwise each circuit address built from them fails
// in ma.
constexpr const char* kRelay = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";
constexpr const char* kTarget = "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";

// A parse failure is recorded with ADD_FAILURE because the ASSERT macros need a function returning
// void. The caller then carries on with an empty address, so further mismatches on the same row
// may only be a consequence of the text not parsing.
Multiaddr ma(const std::string& text) {
  auto a = Multiaddr::parse(text);
  if (!a) {
    ADD_FAILURE() << "cannot parse " << text << ": " << a.error().message();
    return {};
  }
  return *a;
}

// "<relay part>/p2p/<relay>/p2p-circuit/p2p/<target>"
std::string circuitVia(const std::string& relay) {
  // The relay part must come without a trailing slash or a /p2p/ ID of its own, since both are
  // appended here.
  return relay + "/p2p/" + kRelay + "/p2p-circuit/p2p/" + kTarget;
}

TEST(AddressClasses, Table) {
  // pub and priv are never both true, but both may be false, as for 192.0.2.1. lan holds the
  // expected result of isPrivateOrLoopback.
  struct Case {
    std::string addr;
    bool pub, priv, dialable, lan;
  } cases[] = {
      // Loopback and unspecified addresses never lead to another device.
      {"/ip4/127.0.0.1/tcp/4001", false, true, false, true},
      {"/ip4/127.9.9.9/tcp/4001", false, true, false, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false, false, false},
      {"/ip6/::/tcp/4001", false, false, false, false},
      {"/ip6/::1/tcp/4001", false, true, false, true},
      {"/ip6/::ffff:127.0.0.1/tcp/4001", false, false, false, true},
      // Link-local unicast and multicast.
      {"/ip4/169.254.10.20/tcp/4001", false, true, false, true},
      {"/ip6/fe80::1/tcp/4001", false, true, false, true},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/4001", false, true, false, true},
      {"/ip6/::ffff:169.254.1.1/tcp/4001", false, false, false, false},
      {"/ip4/224.0.0.251/udp/5353", false, false, false, false},
      {"/ip4/224.0.1.1/udp/5353", false, false, true, false},
      {"/ip6/ff02::fb/udp/5353", false, false, false, false},
      {"/ip6/ff12::1/udp/5353", false, false, false, false},
      {"/ip6/ff05::2/udp/5353", false, false, true, false},
      // Private ranges and their edges.
      {"/ip4/10.1.2.3/tcp/4001", false, true, true, true},
      {"/ip4/100.64.0.1/tcp/4001", false, true, true, true},
      {"/ip4/100.127.255.255/tcp/4001", false, true, true, true},
      {"/ip4/100.128.0.1/tcp/4001", true, false, true, false},
      {"/ip4/172.31.255.255/tcp/4001", false, true, true, true},
      {"/ip4/172.32.0.1/tcp/4001", true, false, true, false},
      {"/ip4/192.168.1.20/udp/4001/quic-v1", false, true, true, true},
      {"/ip6/fd12:3456::1/tcp/4001", false, true, true, true},
      // Unroutable: neither public nor private, though an IP like any other for dialling.
      {"/ip4/192.0.2.1/tcp/4001", false, false, true, false},
      {"/ip4/192.0.0.63/tcp/4001", false, false, true, false},
      {"/ip4/192.0.0.64/tcp/4001", true, false, true, false},
      {"/ip4/198.19.255.255/tcp/4001", false, false, true, false},
      {"/ip4/198.20.0.1/tcp/4001", true, false, true, false},
      {"/ip4/240.0.0.1/tcp/4001", false, false, true, false},
      {"/ip4/255.255.255.255/udp/9", false, false, true, false},
      {"/ip6/2001:db8::1/tcp/4001", false, false, true, false},
      {"/ip6/fc00::/tcp/4001", false, true, true, true},
      // Public.
      {"/ip4/8.8.8.8/tcp/4001", true, false, true, false},
      {"/ip6/2606:4700::1111/udp/443/quic-v1", true, false, true, false},
      {"/ip6/64:ff9b::808:808/tcp/4001", true, false, true, false},
      {"/ip6/64:ff9b:1::1/tcp/4001", true, false, true, false},
      {"/ip6/64:ff9b:2::1/tcp/4001", false, false, true, false},
      // Names: dialable, public unless special-use.
      {"/dns4/example.com/tcp/443/wss", true, false, true, false},
      {"/dnsaddr/bootstrap.example.org", true, false, true, false},
      {"/dns4/printer.local/tcp/4001", false, false, true, false},
      {"/dns4/Printer.LOCAL/tcp/4001", false, false, true, false},
      {"/dns/local/tcp/4001", false, false, true, false},
      {"/dns/localnet/tcp/4001", true, false, true, false},
      {"/dns/1.0.168.192.in-addr.arpa/tcp/4001", false, false, true, false},
      {"/dns/nas.home.arpa/tcp/4001", false, false, true, false},
      {"/dns/foo.test/tcp/4001", false, false, true, false},
      {"/dns/foo.invalid/tcp/4001", false, false, true, false},
      {"/dns6/localhost/tcp/4001", false, true, true, true},
      {"/dns/app.localhost./tcp/4001", false, true, true, true},
      // Relay circuits are dialable whatever the relay's address; the classes look at the
      // first component, which is the relay's.
      {circuitVia("/ip4/8.8.8.8/tcp/4001"), true, false, true, false},
      {circuitVia("/ip4/127.0.0.1/tcp/4001"), false, true, true, true},
      // Not an IP or a name.
      {"/udp/4001", false, false, true, false},
  };
  for (const auto& c : cases) {
    // All rows share the same four EXPECT lines, so the trace is what ties a failure to its
    // address.
    SCOPED_TRACE(c.addr);
    const Multiaddr a = ma(c.addr);
    EXPECT_EQ(isPublicAddr(a), c.pub);
    EXPECT_EQ(isPrivateAddr(a), c.priv);
    EXPECT_EQ(remoteDialable(a), c.dialable);
    EXPECT_EQ(isPrivateOrLoopback(a), c.lan);
  }
}

// An empty address belongs to no class, yet notCircuit accepts it because it contains no
// p2p-circuit part. A filter that uses notCircuit alone therefore keeps empty addresses.
TEST(AddressClasses, EmptyAddress) {
  const Multiaddr empty;
  EXPECT_FALSE(isPublicAddr(empty));
  EXPECT_FALSE(isPrivateAddr(empty));
  EXPECT_FALSE(remoteDialable(empty));
  EXPECT_TRUE(notCircuit(empty));
  EXPECT_FALSE(isRelayCircuit(empty));
}

TEST(AddressClasses, Circuit) {
  EXPECT_TRUE(isRelayCircuit(ma(circuitVia("/ip4/8.8.8.8/tcp/4001"))));
  EXPECT_FALSE(notCircuit(ma(circuitVia("/ip4/8.8.8.8/tcp/4001"))));
  EXPECT_TRUE(notCircuit(ma("/ip4/8.8.8.8/tcp/4001")));
  // A /p2p/ ID alone does not make a circuit: this is a direct address of the relay itself, with
  // no p2p-circuit part after it.
  EXPECT_FALSE(isRelayCircuit(ma(std::string("/ip4/8.8.8.8/tcp/4001/p2p/") + kRelay)));
}

// The more specific layer decides the name: tcp followed by ws, wss or tls/ws is WebSocket, and
// webtransport on top of quic-v1 is still QUIC. Bare UDP gives an empty string, not a name of its
// own, and so does an IP without a port.
TEST(TransportName, Table) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", "TCP"},
      {"/ip4/1.2.3.4/tcp/80/ws", "WebSocket"},
      {"/dns4/example.com/tcp/443/wss", "WebSocket"},
      {"/ip4/1.2.3.4/tcp/443/tls/ws", "WebSocket"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "QUIC"},
      {"/ip4/1.2.3.4/udp/4001/quic", "QUIC"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport", "QUIC"},
      {"/ip4/1.2.3.4/udp/4001", ""},
      {"/ip4/1.2.3.4", ""},
      // A circuit reports the transport of the link to its relay.
      {circuitVia("/ip4/1.2.3.4/tcp/4001"), "TCP"},
      {circuitVia("/ip4/1.2.3.4/udp/4001/quic-v1"), "QUIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(transportName(ma(c.addr)), c.want);
  }
}

// Defaults describe an open, unlimited connection with id 0. Tests that tell entries apart by id
// must pass one.
ConnectionInfo conn(const std::string& remote, bool limited = false, bool closed = false,
                    uint64_t id = 0) {
  ConnectionInfo c;
  c.id = id;
  c.remote = ma(remote);
  c.limited = limited;
  c.closed = closed;
  return c;
}

const std::string kDirect = "/ip4/192.168.1.20/tcp/4001";
// Built during dynamic initialisation from kRelay and kTarget, which are constexpr and therefore
// already set at that point.
const std::string kCircuit = circuitVia("/ip4/203.0.114.7/tcp/4001");

// Together the rows fix a full order: unlimited direct, unlimited circuit, limited direct, limited
// circuit. Being unlimited thus weighs more than being direct. On a tie the earlier entry wins: in
// the last row indexes 1 and 2 are both unlimited and direct, and 1 is expected.
TEST(ConnectionQueries, BestConnScoresAndTies) {
  struct Shape {
    bool circuit, limited;
  };
  struct Case {
    const char* name;
    std::vector<Shape> conns;
    int want;  // index, or -1 for none
  } cases[] = {
      {"empty", {}, -1},
      {"unlimited circuit beats limited direct", {{false, true}, {true, false}}, 1},
      {"direct beats circuit", {{true, false}, {false, false}}, 1},
      {"limited direct beats limited circuit", {{true, true}, {false, true}}, 1},
      {"first of two equal direct", {{false, false}, {false, false}}, 0},
      {"first of two equal limited circuits", {{true, true}, {true, true}}, 0},
      {"best in the middle", {{true, true}, {false, false}, {false, false}, {true, false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConnectionInfo> conns;
    for (size_t i = 0; i < c.conns.size(); ++i) {
      conns.push_back(conn(c.conns[i].circuit ? kCircuit : kDirect, c.conns[i].limited, false, i));
    }
    const ConnectionInfo* best = bestConn(conns);
    if (c.want < 0) {
      EXPECT_EQ(best, nullptr);
    } else {
      // A null result must stop the test here, because a missing match would otherwise be reported
      // only as a confusing pointer difference.
      ASSERT_NE(best, nullptr);
      // Compares addresses, not contents: bestConn has to return a pointer into the caller's
      // vector. Such a pointer is valid only while that vector is alive and not reallocated.
      EXPECT_EQ(best, &conns[c.want]);
    }
  }
}

TEST(ConnectionQueries, LiveAndUsable) {
  // Entry 1 is unlimited but closed, entry 2 is open but limited, so each fails one of the two
  // conditions for being usable.
  std::vector<ConnectionInfo> conns = {conn(kDirect, false, true, 1),
                                       conn(kCircuit, true, false, 2)};
  auto live = liveConns(conns);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, 2u);
  // The only unlimited connection is closed, so nothing is usable.
  EXPECT_FALSE(hasUsableConn(conns));
  // One open, unlimited connection is enough, even through a relay; usable does not mean direct.
  conns.push_back(conn(kCircuit, false, false, 3));
  EXPECT_TRUE(hasUsableConn(conns));
  EXPECT_FALSE(hasUsableConn({}));
}

TEST(ConnDetail, Table) {
  struct Case {
    const char* name;
    std::vector<ConnectionInfo> conns;
    // Filled by position: IP, Transport, OverLAN, Relayed, connected. The last three are flags, so
    // reordering them in the struct would change the meaning of the rows without a compile error.
    ConnDetails want;
  } cases[] = {
      {"no connection", {}, {}},
      {"only closed connections", {conn(kDirect, false, true)}, {}},
      {"relay-only device describes the link to the relay",
       {conn(kCircuit, true)},
       {"203.0.114.7", "TCP", false, true, true}},
      {"direct LAN link preferred over a relay",
       {conn(kCircuit, true), conn("/ip4/192.168.1.5/udp/4001/quic-v1")},
       {"192.168.1.5", "QUIC", true, false, true}},
      {"closed best is skipped",
       {conn("/ip4/192.168.1.5/tcp/4001", false, true), conn(kCircuit, true)},
       {"203.0.114.7", "TCP", false, true, true}},
      {"IPv6", {conn("/ip6/2606:4700::1/tcp/4001")}, {"2606:4700::1", "TCP", false, false, true}},
      {"loopback",
       {conn("/ip4/127.0.0.1/tcp/4001/ws")},
       {"127.0.0.1", "WebSocket", true, false, true}},
      {"relay reached by name has no IP",
       {conn(circuitVia("/dns4/relay.example.com/tcp/443/wss"), true)},
       {"", "WebSocket", false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a relayed connection the IP and transport are those of the relay, not of the target
    // device. The fields are compared one at a time so that a failure names the one that differs.
    const ConnDetails d = connDetailOf(c.conns);
    EXPECT_EQ(d.connected, c.want.connected);
    EXPECT_EQ(d.IP, c.want.IP);
    EXPECT_EQ(d.Transport, c.want.Transport);
    EXPECT_EQ(d.OverLAN, c.want.OverLAN);
    EXPECT_EQ(d.Relayed, c.want.Relayed);
  }
}

// path, limited and transport describe the best connection, while the counts run over the whole
// list. In the first row the direct link is chosen, hence limited=false, although limited=1 still
// counts the relay link beside it. An empty transport name, as bare UDP gives, is printed as "-".
// The text is compared exactly, so any change in spacing or field order fails here.
TEST(LinkState, Texts) {
  struct Case {
    const char* name;
    std::vector<ConnectionInfo> conns;
    std::string want;
  } cases[] = {
      {"direct wins, counts cover all",
       {conn(kCircuit, true), conn("/ip4/192.168.1.5/tcp/4001")},
       "path=direct limited=false transport=TCP conns=2 (direct=1, relayed=1, limited=1)"},
      {"limited relay without a known transport",
       {conn(circuitVia("/ip4/1.2.3.4/udp/4001"), true)},
       "path=relayed limited=true transport=- conns=1 (direct=0, relayed=1, limited=1)"},
      {"none live", {}, "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkState(c.conns), c.want);
  }
}

}  // namespace
}  // namespace core
