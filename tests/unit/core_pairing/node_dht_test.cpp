// The node's use of the DHT: nothing at all in local-only mode; with a DHT whose only
// bootstrap peer is unreachable, the advertisement backs off and the on-demand refresh runs
// once per 10 minutes.
#include <gtest/gtest.h>

#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TestNode;

constexpr const char* kCode = "7K3M-Q9XW-TR2B";

TEST(NodeDHT, LocalOnlyModeNeverTouchesTheDHT) {
  LogCapture logs;
  TestNode n;
  const Context ctx = Context::background();
  EXPECT_FALSE(n->FindByCode(ctx, kCode, [](const AddrInfo&) {}));
  auto found = n->FindPeerOnDHT(ctx, testsupport::peerFromSeedByte(5));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no dht");
  ASSERT_TRUE(n->StartSharingWithCode({}, kCode));
  n->OpenForPairing();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logs.has("advert:"));
  EXPECT_FALSE(logs.has("dht:"));
}

TEST(NodeDHT, AnUnreachableDHTDelaysTheAdvertisementAndRefreshesOnce) {
  LogCapture logs;
  auto opts = testsupport::loopbackNodeOptions();
  opts.localOnly = false;
  // Port 1 on loopback refuses at once: no test reaches beyond this machine.
  opts.dhtBootstrap = std::vector<std::string>{"/ip4/127.0.0.1/tcp/1/p2p/" +
                                               testsupport::peerFromSeedByte(9).toBase58()};
  opts.dhtRequestTimeout = 500ms;
  TestNode n(opts);
  ASSERT_TRUE(n->StartSharingWithCode({}, kCode));
  n->OpenForPairing();
  ASSERT_TRUE(logs.waitFor("advert: code record not provided after"));
  const auto line = logs.matching("advert: code record not provided after").front();
  EXPECT_NE(line.find("(attempt 1: "), std::string::npos) << line;
  EXPECT_NE(line.find("— next try in 2m0s"), std::string::npos) << line;
  // The lookup by code comes within 10 minutes of the advertisement's refresh: no second.
  (void)n->FindByCode(Context::background(), kCode, [](const AddrInfo&) {});
  (void)n->FindPeerOnDHT(Context::background(), testsupport::peerFromSeedByte(5));
  const auto refreshes = logs.matching("dht: refreshing the routing table on demand");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_NE(refreshes[0].find("reason=advertise"), std::string::npos);
}

}  // namespace
}  // namespace core
