/*
 * Connects real loopback nodes to each other and checks which connections a node lets in, refuses
 * or drops. Pins, the pairing window and the mark left by disconnecting or forgetting a device
 * together decide the verdict, and the tests change them between connection attempts. The two ends
 * learn of a refusal or a close at different moments, so most outcomes are awaited instead of read
 * at once. Where log lines are checked, they show the reason for a verdict and not just its
 * effect.
 */
#include "core/pairing/gater.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

using testsupport::connectNodes;
using testsupport::TestNode;
using testsupport::waitFor;

using testsupport::LogCapture;

// The responder's decision line about an inbound connection from `peer`.
std::string inboundLine(const PeerId& peer, bool pinned, bool open, bool suppressed,
                        const char* verdict) {
  // The line carries every input of the decision, so a refusal for another reason doesn't match.
  // For an unpaired peer with the window shut it ends in "pinned=false pairingOpen=false
  // suppressed=false → REJECT (inbound-unpinned)".
  return formatf("gater: secured dir=inbound peer=%s pinned=%v pairingOpen=%v suppressed=%v → %s",
                 shortPeer(peer), pinned, open, suppressed, verdict);
}

TEST(Gater, InboundFromUnpairedOnlyWhileWindowOpen) {
  LogCapture log;
  TestNode a, b;

  (void)connectNodes(*b, *a);  // may succeed on b's side before a refuses
  EXPECT_TRUE(log.waitFor(inboundLine(b->ID(), false, false, false, "REJECT (inbound-unpinned)")));
  EXPECT_TRUE(waitFor([&] { return !b->IsConnected(a->ID()); }));
  EXPECT_TRUE(a->host().connectionsToPeer(b->ID()).empty());

  a->OpenForPairing();
  b->host().clearDialBackoff(a->ID());  // the refused attempt may have left one
  ASSERT_TRUE(connectNodes(*b, *a));
  EXPECT_TRUE(log.waitFor(inboundLine(b->ID(), false, true, false, "ALLOW (ok)")));
  EXPECT_TRUE(waitFor([&] { return a->IsConnected(b->ID()); }));
  // Not paired: nothing to protect.
  EXPECT_FALSE(a->host().connManager().isProtected(b->ID(), kPinnedTag));
}

// Forgetting a device outranks an open pairing window, for inbound and outbound connections alike.
// Only a dial made between beginPairDial and endPairDial gets past it.
TEST(Gater, ForgottenDeviceRefusedUntilPairDial) {
  LogCapture log;
  TestNode a, b;
  // Both sides are pinned so that the first connection is accepted with both windows shut.
  a->pinWith(b->ID(), {.name = "B"});
  b->pinWith(a->ID(), {.name = "A"});
  ASSERT_TRUE(connectNodes(*b, *a));
  ASSERT_TRUE(waitFor([&] { return a->IsConnected(b->ID()); }));

  ASSERT_TRUE(a->Unpair(b->ID()));
  EXPECT_TRUE(log.has(formatf("pair: unpair self=%s peer=%s name=\"B\" → forgotten",
                              logPeer(a->ID()), logPeer(b->ID()))));
  EXPECT_TRUE(waitFor([&] { return !a->IsConnected(b->ID()) && !b->IsConnected(a->ID()); }));

  // Refused inbound even while the window is open.
  a->OpenForPairing();
  b->host().clearDialBackoff(a->ID());
  (void)connectNodes(*b, *a);
  // The window is open and the peer is still refused, which shows that suppression is decided
  // ahead of the window.
  EXPECT_TRUE(log.waitFor(inboundLine(b->ID(), false, true, true, "REJECT (disconnected)")));
  EXPECT_TRUE(waitFor([&] { return !b->IsConnected(a->ID()); }));

  // Dial gives the user's sentence and never reaches the host.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
  auto st = a->Dial(ctx, b->ID(), b->host().listenAddrs());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            formatf("gater disallows connection to peer %s: the user disconnected or forgot "
                    "this device",
                    shortPeer(b->ID())));
  // This must stand before the connectSync call below, which reaches the host's dial check and so
  // writes just such a line.
  EXPECT_FALSE(log.has("gater: dial-peer " + shortPeer(b->ID())));

  // The host's own dial check refuses too.
  auto hostSt =
      a->host().connectSync(b->ID(), b->host().listenAddrs(), {}, std::chrono::seconds(10));
  ASSERT_FALSE(hostSt);
  EXPECT_TRUE(hostSt.error().is(p2p::ErrorKind::kPermissionDenied));
  EXPECT_TRUE(log.has(
      formatf("gater: dial-peer %s pinned=false suppressed=true → REJECT", shortPeer(b->ID()))));

  // A pairing dial from this side passes both the dial check and the outbound check.
  a->beginPairDial(b->ID());
  // The same context serves both calls to Dial, so its ten seconds cover everything since the
  // first one. The peer is still unpinned here; the exemption alone makes the log say
  // suppressed=false.
  EXPECT_TRUE(a->Dial(ctx, b->ID(), b->host().listenAddrs()));
  a->endPairDial(b->ID());
  cancel();
  EXPECT_TRUE(log.has(
      formatf("gater: dial-peer %s pinned=false suppressed=false → ALLOW", shortPeer(b->ID()))));
  EXPECT_TRUE(
      log.has(formatf("gater: secured dir=outbound peer=%s pinned=false "
                      "pairingOpen=true suppressed=false → ALLOW (ok)",
                      shortPeer(b->ID()))));
  EXPECT_TRUE(waitFor([&] { return b->IsConnected(a->ID()); }));
}

// Protection follows the connection and not the pairing: it comes with a paired device's
// connection and goes when the last one closes, while the pin remains.
TEST(Gater, PairedConnectionProtectedUntilLastCloses) {
  LogCapture log;
  TestNode a, b;
  // Only a pins b. The gate on a judges by its own pins, so b gets in with the window shut.
  a->pinWith(b->ID(), {.name = "B"});
  ASSERT_TRUE(connectNodes(*b, *a));
  EXPECT_TRUE(log.waitFor(inboundLine(b->ID(), true, false, false, "ALLOW (ok)")));
  EXPECT_TRUE(waitFor([&] { return a->host().connManager().isProtected(b->ID(), kPinnedTag); }));

  ASSERT_TRUE(a->Disconnect(b->ID()));
  EXPECT_TRUE(waitFor([&] { return a->host().connectionsToPeer(b->ID()).empty(); }));
  EXPECT_TRUE(waitFor([&] { return !a->host().connManager().isProtected(b->ID(), kPinnedTag); }));

  // Still paired and listed, just not connected, and kept out until the user reconnects.
  auto rows = a->ListPaired();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, b->ID());
  EXPECT_FALSE(rows[0].Connected);
  // b has to notice the close first, so that the next call is a fresh attempt and not the old
  // connection.
  ASSERT_TRUE(waitFor([&] { return !b->IsConnected(a->ID()); }));
  (void)connectNodes(*b, *a);
  EXPECT_TRUE(log.waitFor(inboundLine(b->ID(), true, false, true, "REJECT (disconnected)")));
}

// The device connects as a stranger through the open window and is pinned afterwards. Protection
// is checked without waiting, because pinWith must apply it to the connection already there.
TEST(Gater, PinWhileConnectedProtectsAtOnce) {
  TestNode a, b;
  a->OpenForPairing();
  ASSERT_TRUE(connectNodes(*b, *a));
  ASSERT_TRUE(waitFor([&] { return a->IsConnected(b->ID()); }));
  EXPECT_FALSE(a->host().connManager().isProtected(b->ID(), kPinnedTag));

  a->pinWith(b->ID(), {.name = "B"});
  EXPECT_TRUE(a->host().connManager().isProtected(b->ID(), kPinnedTag));
  // Traffic is counted as it flows, so the test waits for the first bytes before it expects
  // TotalIn above zero.
  ASSERT_TRUE(waitFor([&] { return a->host().bandwidth().forPeer(b->ID()).totalIn > 0; }));
  auto rows = a->ListPaired();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Connected);
  EXPECT_EQ(rows[0].IP, "127.0.0.1");
  EXPECT_EQ(rows[0].Transport, "TCP");
  EXPECT_TRUE(rows[0].OverLAN);
  EXPECT_FALSE(rows[0].Relayed);
  EXPECT_GT(rows[0].TotalIn, 0);
}

TEST(Gater, ClosingTheWindowDropsStrangersAndKeepsPairedDevices) {
  TestNode a, paired, s1, s2;
  // Pinned before the window opens, so this connection doesn't depend on the window.
  a->pinWith(paired->ID(), {.name = "paired"});
  paired->pinWith(a->ID(), {.name = "a"});
  ASSERT_TRUE(connectNodes(*paired, *a));
  a->OpenForPairing();
  ASSERT_TRUE(connectNodes(*s1, *a));
  ASSERT_TRUE(connectNodes(*s2, *a));
  ASSERT_TRUE(waitFor([&] { return a->IsConnected(s1->ID()) && a->IsConnected(s2->ID()); }));

  a->ClosePairing();
  EXPECT_TRUE(waitFor([&] { return !a->IsConnected(s1->ID()) && !a->IsConnected(s2->ID()); }));
  // Read after both strangers are gone, when the sweep has had its chance to drop this one too.
  EXPECT_TRUE(a->IsConnected(paired->ID()));
  // The count of untrusted resources must return to zero, or dropped strangers would go on using
  // up the allowance.
  EXPECT_TRUE(waitFor([&] { return a->host().resources().total().untrusted == 0; }));
}

}  // namespace
}  // namespace core
