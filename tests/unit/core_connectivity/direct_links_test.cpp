// Dialling and pairing with the device a pasted link or address names, between real nodes
// over loopback. "me" is a Pylon; the other device a main-app node showing a code.
#include <gtest/gtest.h>

#include <atomic>

#include "core/node/node.hpp"
#include "core/wire/peer_stream.hpp"
#include "core/wire/protocols.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TestNode;

constexpr std::string_view kCode = "7K3M-Q9XW-TR2A";

std::string addrOf(TestNode& n) {
  return n->host().listenAddrs().at(0).withPeerId(n->ID()).toString();
}

p2p::Result<DirectPairing> dialAndPair(TestNode& me, const std::string& link,
                                       std::chrono::milliseconds deadline = 5s) {
  auto [ctx, cancel] = Context::background().withTimeout(deadline);
  auto r = me->DialAndPair(ctx, link, std::string(kCode));
  cancel();
  return r;
}

struct Showing {
  TestNode node{testsupport::loopbackNodeOptions(), "orvella"};
  Showing() {
    EXPECT_TRUE(node->StartSharingWithCode({}, std::string(kCode)));
    node->OpenForPairing();
  }
};

TEST(DialAndPair, PairsThroughAPlainAddress) {
  Showing other;
  TestNode me;
  auto r = dialAndPair(me, "  " + addrOf(other.node) + "\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peer, other.node->ID());
  EXPECT_EQ(r->name, "test-host");
  EXPECT_TRUE(me->isPinned(other.node->ID()));
  // Loopback is neither public nor a relay: this node has no link to show.
  EXPECT_TRUE(me->ReachableAddrs().empty());
  EXPECT_FALSE(me->DirectLink().has_value());
}

TEST(DialAndPair, Refusals) {
  TestNode me;
  std::string goneAddr;
  {
    TestNode gone;
    goneAddr = addrOf(gone);
  }
  struct Case {
    const char* name;
    std::string link;
    std::string wantPrefix;  // the whole message unless `wrapped`
    bool wrapped;
  } cases[] = {
      {"own address", addrOf(me), "that link points back at this device", false},
      {"no device id", "/ip4/127.0.0.1/tcp/4001", "that address is missing the device id", false},
      {"nothing listens", goneAddr,
       "couldn't reach that address — the other device may be behind carrier NAT (a phone "
       "hotspot). Try connecting FROM that device to THIS one instead: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dialAndPair(me, c.link);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    if (!c.wrapped) {
      EXPECT_EQ(msg, c.wantPrefix);
      continue;
    }
    ASSERT_TRUE(msg.starts_with(c.wantPrefix)) << msg;
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(msg.substr(c.wantPrefix.size()), r.error().cause()->message());
  }
}

TEST(DialAndPair, ADroppedPairingIsRetriedOnceOnAFreshConnection) {
  struct Case {
    const char* name;
    int drops;  // pairing streams the other device resets before it answers
    bool wantPaired;
    int wantDropped;  // pairing streams that reached the resetting handler
  } cases[] = {
      {"dropped once", 1, true, 1},
      {"dropped every time", 100, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Showing other;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    Node* answering = other.node.node.get();
    other.node->host().setBlockingStreamHandler(
        std::string(kProtoPair), [attempts, answering, drops = c.drops](p2p::StreamPtr s) {
          PeerStream(std::move(s)).reset();
          // Sharing again puts the node's own pairing handler back.
          if (++*attempts >= drops) (void)answering->StartSharingWithCode({}, std::string(kCode));
        });
    TestNode me;
    LogCapture log;

    auto r = dialAndPair(me, addrOf(other.node));
    EXPECT_EQ(r.has_value(), c.wantPaired) << (r ? "" : r.error().message());
    EXPECT_EQ(log.matching("lost its connection").size(), 1u);
    EXPECT_EQ(*attempts, c.wantDropped);
  }
}

}  // namespace
}  // namespace core
