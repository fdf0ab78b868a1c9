// The address filter, the lines that explain addresses, reachability and relays, and the
// reaction of a node to a real change of its addresses.
#include <gtest/gtest.h>

#include "core/connectivity/netchange_lines.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::TestNode;

// Each text is parsed and dereferenced unchecked, so only well-formed multiaddr literals may be
// passed in. Order and duplicates are kept, which the tests below rely on.
std::vector<p2p::Multiaddr> addrs(std::initializer_list<std::string> texts) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts) out.push_back(*p2p::Multiaddr::parse(t));
  return out;
}

// Back to strings, in the same order, so that an expectation compares the order of a list as well
// as its contents.
std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.toString());
  return out;
}

// Local-only has to be off here, because a local-only node hands its stack list back unfiltered
// and logs no publishing line.
NodeOptions publishingOptions() {
  auto o = testsupport::loopbackNodeOptions();
  o.localOnly = false;
  return o;
}

TEST(NetChangeLines, PublicationReachabilityAndRelayLines) {
  // The dns4 address is direct but belongs to neither family, so direct=3 while ip4 and ip6 are 1
  // each. The circuit address begins with /ip4 and still counts only under circuit. The trailing 3
  // and 1 are printed as given; they are not worked out from the list.
  EXPECT_EQ(addrsPublishedLine(addrs({"/ip4/1.2.3.4/tcp/1", "/ip6/2001:db8::1/tcp/1",
                                      "/dns4/example.com/tcp/1",
                                      "/ip4/5.6.7.8/tcp/1/p2p/"
                                      "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp/"
                                      "p2p-circuit"}),
                               3, 1),
            "addrs: publishing 4 (direct=3 ip4=1 ip6=1, circuit=1) — libp2p=3, interfaces=1");

  // Code 2 reads as Private. The loopback address is left out of the printed list, and an empty
  // list of own relays selects the wording about a public relay.
  EXPECT_EQ(reachabilityLine(2, addrs({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1"}), {}),
            "reachability: Private addrs=[/ip4/10.0.0.2/tcp/1] — no directly dialable address, "
            "so connections will go through a PUBLIC relay (capped ~2 min/128 KB) (deploy our "
            "own and set PYLON_RELAY_ADDRS; see docs/PYLON-NETWORKING.md §3)");
  // With a relay of our own the wording changes and names that relay by the last eight characters
  // of its id.
  const PeerId own = testsupport::peerFromSeedByte(1);
  EXPECT_EQ(reachabilitySuffix(2, std::vector{own}),
            " — no directly dialable address, so connections will go through our relay [" +
                own.toBase58().substr(own.toBase58().size() - 8) +
                "] until hole punching gives a direct one");
  EXPECT_EQ(reachabilitySuffix(1, {}), " — directly dialable, no relay needed");
  // A code outside the known values must still give usable text: the suffix falls back to "not yet
  // determined", the name to "(unrecognized)".
  EXPECT_EQ(reachabilitySuffix(7, {}), " — not yet determined");
  EXPECT_EQ(reachabilityText(7), "(unrecognized)");

  EXPECT_EQ(relayReservationLine({}, {}), "relay: reservation none circuit-addrs=0");
  const std::string relay = own.toBase58();
  const std::string other = testsupport::peerFromSeedByte(2).toBase58();
  // Two circuits share one relay and the third uses another. The line therefore names two relays,
  // in order of first appearance, but counts three circuit addresses.
  const auto circuits = addrs({"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit",
                               "/ip6/2001:db8::1/tcp/1/p2p/" + relay + "/p2p-circuit",
                               "/ip4/5.6.7.8/tcp/1/p2p/" + other + "/p2p-circuit"});
  EXPECT_EQ(relayReservationLine(circuits, std::vector{own}),
            "relay: reservation relays=[" + relay.substr(relay.size() - 8) + "(ours) " +
                other.substr(other.size() - 8) + "(public)] circuit-addrs=3");
}

TEST(PublishAddrs, BudgetPerPrefixAndFamilyAtMostFour) {
  TestNode n(publishingOptions());
  const struct {
    const char* name;
    std::vector<p2p::Multiaddr> stack;
    std::vector<p2p::Multiaddr> ifaces;
    // Order matters: stack entries come before interface entries, and of six distinct prefixes the
    // first four win.
    std::vector<std::string> want;
  } cases[] = {
      {"one per /24",
       {},
       addrs({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.9/tcp/1", "/ip4/10.0.0.1/tcp/1"}),
       {"/ip4/1.2.3.4/tcp/1"}},
      {"four of six prefixes",
       {},
       addrs({"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1",
              "/ip4/4.4.4.4/tcp/1", "/ip4/5.5.5.5/tcp/1", "/ip4/6.6.6.6/tcp/1"}),
       {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1", "/ip4/4.4.4.4/tcp/1"}},
      {"listed by the stack: kept once, prefix used",
       addrs({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1", "/ip4/10.0.0.1/tcp/1"}),
       addrs({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.5/tcp/1", "/ip6/2a01:4f8:1:2::5/tcp/1"}),
       {"/ip4/1.2.3.4/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip6/2a01:4f8:1:2::5/tcp/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n->setInterfaceAddrSource([&c] { return p2p::Result<std::vector<p2p::Multiaddr>>(c.ifaces); });
    EXPECT_EQ(texts(n->publishAddrs(c.stack)), c.want);
  }
}

TEST(PublishAddrs, LocalOnlyPassesTheStackListThroughSilently) {
  testsupport::LogCapture logs;
  TestNode n;  // local-only
  n->setInterfaceAddrSource(
      [] { return p2p::Result<std::vector<p2p::Multiaddr>>(addrs({"/ip4/1.2.3.4/tcp/1"})); });
  // A private address given twice would be changed by either filtering or removing repeats, so
  // equality below shows that neither took place. The interface address must not be added either.
  const auto stack = addrs({"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"});
  EXPECT_EQ(n->publishAddrs(stack), stack);
  EXPECT_FALSE(logs.has("addrs: publishing"));
}

TEST(PublishAddrs, SameSituationLoggedOnceAndFailingSourceKeepsTheLastList) {
  testsupport::LogCapture logs;
  TestNode n(publishingOptions());
  bool fail = false;
  // The lambda holds `fail` by reference, so the test can make the installed source fail later
  // without setting a new one.
  n->setInterfaceAddrSource([&]() -> p2p::Result<std::vector<p2p::Multiaddr>> {
    if (fail) return p2p::fail(p2p::ErrorKind::kUnavailable, "no interfaces");
    return addrs({"/ip4/1.2.3.4/tcp/1"});
  });
  // Three calls with identical input must leave a single log line, since the situation did not
  // change between them.
  for (int i = 0; i < 3; ++i) n->publishAddrs({});
  EXPECT_EQ(logs.matching("addrs: publishing 1 (direct=1 ip4=1 ip6=0, circuit=0) — libp2p=0, interfaces=1").size(), 1u);
  fail = true;
  // The expected list is the one read before the source was set to fail; an error must not empty
  // it.
  EXPECT_EQ(texts(n->publicInterfaceAddrs()), std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
}

TEST(NetworkWatch, RealAddressChangeForgetsLanStateOnceAfterTheDebounce) {
  testsupport::LogCapture logs;
  TestNode n(publishingOptions());
  TestNode other;
  // This gives the node one LAN sighting, the state that a real address change is expected to
  // clear.
  n->HandlePeerFound(other->ID(), other->host().addrs());
  std::vector<p2p::Multiaddr> ifaces;
  // Guards `ifaces`, which the test changes while the node may be calling the source.
  std::mutex mu;
  n->setInterfaceAddrSource([&] {
    std::lock_guard lock(mu);
    return p2p::Result<std::vector<p2p::Multiaddr>>(ifaces);
  });
  auto& bus = n->host().eventBus();

  // Loopback-only churn changes no fingerprint.
  bus.emit(p2p::EvtLocalAddressesUpdated{});
  // Nothing signals that an event was ignored, so the test has to wait a fixed time before
  // checking that no line appeared.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(logs.has("netchange:"));
  // The sighting must have survived the event without a change, otherwise the "forgot 1" expected
  // below could not come about.
  ASSERT_EQ(n->Discovered().size(), 1u);

  // A new public address, announced twice within the debounce, is one change.
  {
    std::lock_guard lock(mu);
    ifaces = addrs({"/ip4/1.2.3.4/tcp/4001"});
  }
  n->setInterfaceAddrSource([&] {
    std::lock_guard lock(mu);
    return p2p::Result<std::vector<p2p::Multiaddr>>(ifaces);
  });
  bus.emit(p2p::EvtLocalAddressesUpdated{});
  std::this_thread::sleep_for(1s);
  bus.emit(p2p::EvtLocalAddressesUpdated{});
  ASSERT_TRUE(logs.waitFor("netchange: forgot 1 LAN sighting(s) reason=network-change"));
  EXPECT_TRUE(n->Discovered().empty());
  // Leaves time for a second reaction to show up before counting; checking at once could miss a
  // late duplicate.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(logs.matching("netchange: addresses changed").size(), 1u);

  bus.emit(p2p::EvtLocalReachabilityChanged{p2p::Reachability::kPrivate});
  EXPECT_TRUE(logs.waitFor("reachability: Private addrs=["));
  // Polled separately from the log line, so the test does not depend on which of the two is
  // updated first.
  EXPECT_TRUE(testsupport::waitFor([&] { return n->Reachability() == "Private"; }));
}

}  // namespace
}  // namespace core
