// The node's reports to the broker and its reads, against a broker on loopback.
#include <gtest/gtest.h>

#include "core/connectivity/broker_server.hpp"
#include "core/pairing/codes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/unit/core_broker/canned_server.hpp"

namespace {

using core::Context;
using testsupport::TestNode;

constexpr const char* kCode = "7K3M-9PQR-XW2A";
const auto kPublicAddr = *p2p::Multiaddr::parse("/ip4/11.22.33.44/tcp/4001");

// The loopback test options with a given broker, where the two switches decide whether the node
// may use it.
core::NodeOptions brokerNodeOptions(const std::string& url, bool autoDetect = true,
                                    bool localOnly = false) {
  auto o = testsupport::loopbackNodeOptions();
  o.localOnly = localOnly;
  o.autoDetect = autoDetect;
  o.rendezvousURL = url;
  return o;
}

// Gives the node a public interface address to report.
void givePublicAddr(core::Node& n) {
  // Without this the loopback node has no address worth publishing and its reports stop before the
  // broker is contacted.
  n.setInterfaceAddrSource([] { return p2p::Result<std::vector<p2p::Multiaddr>>({kPublicAddr}); });
}

TEST(BrokerNode, OffOrLocalOnlySendsNothing) {
  struct Case {
    const char* name;
    bool autoDetect, localOnly;
  };
  // Each case flips one switch only, as either must be enough to silence the node. The second
  // leaves auto-detect set and still expects AutoDetectOn() to be false.
  for (const auto& c : {Case{"auto-detect off", false, false}, Case{"local-only", true, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::CannedServer srv(testsupport::CannedServer::reply(200, R"({"peers":[]})"));
    TestNode n(brokerNodeOptions(srv.url(), c.autoDetect, c.localOnly));
    givePublicAddr(*n);
    ASSERT_TRUE(n->StartSharingWithCode({}, kCode));
    n->OpenForPairing();
    n->reportRendezvousOnce(Context::background());
    EXPECT_TRUE(n->LookupRendezvous(Context::background(), kCode).empty());
    EXPECT_FALSE(n->AutoDetectOn());
    // Closing comes before the count, so a request sent on the way down would be caught too.
    n.node->Close();
    EXPECT_TRUE(srv.requests().empty());
  }
}

TEST(BrokerNode, ReportsUnderThePeerKeyAndWhilePairingIsOpenTheCodeKey) {
  auto srv = core::BrokerServer::start("127.0.0.1", 0, {});
  ASSERT_TRUE(srv);
  // The entries are read straight from the broker's store, so the checks don't depend on the
  // node's own lookup.
  auto& store = (*srv)->store();
  testsupport::LogCapture logs;
  TestNode n(brokerNodeOptions((*srv)->baseURL()));
  const std::string peerKey = core::peerRendezvous(n->ID());
  const std::string codeKey = core::codeRendezvous(kCode);

  // Loopback only: nothing worth publishing.
  n->reportRendezvousOnce(Context::background());
  EXPECT_TRUE(logs.has("rendezvous: nothing to publish — no public or relay address available"));
  EXPECT_TRUE(store.get(peerKey).empty());

  givePublicAddr(*n);
  // Sharing with a code does not open pairing by itself, so this report goes out under the peer
  // key only.
  ASSERT_TRUE(n->StartSharingWithCode({}, kCode));
  n->reportRendezvousOnce(Context::background());
  // The one direct address is the public one set above; the loopback addresses are not counted.
  EXPECT_TRUE(logs.has("rendezvous: publishing 1 addrs (1 direct, 0 relayed)"));
  auto listed = store.get(peerKey);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].addrs,
            std::vector<std::string>{kPublicAddr.toString() + "/p2p/" + n->ID().toBase58()});
  EXPECT_EQ(listed[0].os, "linux");
  EXPECT_EQ(listed[0].appid, n->AppID());
  EXPECT_TRUE(store.get(codeKey).empty());  // pairing closed

  // With pairing open, the same entry must appear under both keys.
  n->OpenForPairing();
  n->reportRendezvousOnce(Context::background());
  auto byCode = store.get(codeKey);
  ASSERT_EQ(byCode.size(), 1u);
  EXPECT_EQ(byCode[0], store.get(peerKey)[0]);
}

TEST(BrokerNode, LookupsSkipThisNodeAndHandTheRelayListOn) {
  core::BrokerServer::Options o;
  o.relays = "/ip4/9.9.9.9/tcp/1/p2p/" + testsupport::peerFromSeedByte(9).toBase58();
  auto srv = core::BrokerServer::start("127.0.0.1", 0, o);
  ASSERT_TRUE(srv);
  TestNode n(brokerNodeOptions((*srv)->baseURL()));
  // Guards relays, since the callback may run on another thread.
  std::mutex mu;
  std::string relays;
  n->SetOnServedRelays([&](const std::string& r) {
    std::lock_guard lock(mu);
    relays = r;
  });
  const auto other = testsupport::peerFromSeedByte(2);
  const std::string key = core::codeRendezvous(kCode);
  // Posts this node and another peer under the same code key, as if both had reported there.
  for (const auto& id : {n->ID(), other}) {
    const std::string self = id.toBase58();
    ASSERT_TRUE(core::postRendezvous(Context::background(), (*srv)->baseURL(), key,
                                     {.peer = self, .addrs = {"/ip4/5.6.7.8/tcp/1/p2p/" + self}}));
  }
  // The node's own entry is dropped from the result, so it won't try to pair with itself.
  const auto found = n->LookupRendezvous(Context::background(), kCode);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, other);
  // A lookup also stores the found address, ready for a later dial.
  EXPECT_EQ(n->host().peerStore().addrs(other).size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(relays, o.relays);
}

}  // namespace
