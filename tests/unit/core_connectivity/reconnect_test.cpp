// The reconnect loop's timing, the reconnect bookkeeping and, between real nodes on
// loopback, what an mDNS sighting and a reconnect pass do.
#include <gtest/gtest.h>

#include <chrono>

#include "core/connectivity/reconnect_schedule.hpp"
#include "core/connectivity/reconnect_state.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::TestNode;
using testsupport::waitFor;
using Clock = std::chrono::steady_clock;

TEST(ReconnectSchedule, FastForSeventySecondsThenSlowAndKickOrWakeRestartsFast) {
  const auto t0 = Clock::now();
  ReconnectSchedule s(t0);
  auto t = t0;
  // Passes every 8 s until 70 s have gone by.
  int fastPasses = 0;
  for (;;) {
    EXPECT_FALSE(s.startPass(t).has_value());
    const auto wait = s.afterPass(t);
    if (wait != 8s) break;
    fastPasses++;
    t += wait;
  }
  EXPECT_EQ(fastPasses, 9);  // 0, 8, ..., 64; the pass at 72 s switches to 40 s
  EXPECT_EQ(s.interval(), 40s);

  // A kick brings 8 s passes back for another 70 s.
  t += 5s;
  s.kick(t);
  EXPECT_FALSE(s.startPass(t).has_value());
  EXPECT_EQ(s.afterPass(t), 8s);
  EXPECT_EQ(s.afterPass(t + 71s), 40s);

  // 71 s between passes at 40 s intervals is a wake: reported once, fast again.
  t += 71s;
  s.startPass(t);
  s.afterPass(t);
  const auto late = s.startPass(t + 71s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, 71s);
  EXPECT_EQ(s.afterPass(t + 71s), 8s);
  EXPECT_FALSE(s.startPass(t + 79s).has_value());
}

TEST(ReconnectState, PresenceHoldsGrowAndReset) {
  reconnectState r;
  const auto peer = testsupport::peerFromSeedByte(1);
  const auto now = Clock::now();
  const struct {
    Clock::duration hold;
    int reads;
  } steps[] = {{0s, 1}, {40s, 2}, {120s, 3}, {300s, 4}, {300s, 5}};
  for (const auto& st : steps) {
    EXPECT_TRUE(r.registerDue(peer, now + 1h).due);
    auto [hold, reads] = r.noteAbsent(peer, now);
    EXPECT_EQ(hold, st.hold);
    EXPECT_EQ(reads, st.reads);
  }
  auto c = r.registerDue(peer, now + 100s);
  EXPECT_FALSE(c.due);
  EXPECT_EQ(c.wait, 200s);
  EXPECT_EQ(c.reads, 5);
  r.resetPresence();
  EXPECT_TRUE(r.registerDue(peer, now).due);
  EXPECT_EQ(r.registerDue(peer, now).reads, 0);

  r.noteAbsent(peer, now);
  r.noteAbsent(peer, now);
  r.notePresent(peer);
  EXPECT_TRUE(r.registerDue(peer, now).due);
}

TEST(ReconnectState, UpgradeBackoffDoublesToTenMinutesAndForcedIgnoresIt) {
  reconnectState r;
  const auto peer = testsupport::peerFromSeedByte(2);
  const auto now = Clock::now();
  for (auto want : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    EXPECT_EQ(r.upgradeFailed(peer, now), want);
  }
  EXPECT_FALSE(r.upgradeDue(peer, false, now + 599s).first);
  auto [due, attempt] = r.upgradeDue(peer, true, now);
  EXPECT_TRUE(due);
  EXPECT_EQ(attempt, 8);
  EXPECT_TRUE(r.upgradeDue(peer, false, now + 600s).first);
  r.upgradeSucceeded(peer);
  EXPECT_EQ(r.upgradeDue(peer, false, now).second, 1);
}

TEST(ReconnectState, InFlightMdnsThrottleAndLineDedup) {
  reconnectState r;
  const auto peer = testsupport::peerFromSeedByte(3);
  EXPECT_TRUE(r.begin(peer));
  EXPECT_FALSE(r.begin(peer));
  r.end(peer);
  EXPECT_TRUE(r.begin(peer));

  const auto now = Clock::now();
  EXPECT_TRUE(r.mdnsDialDue(peer, now));
  EXPECT_FALSE(r.mdnsDialDue(peer, now + 14s));
  EXPECT_TRUE(r.mdnsDialDue(peer, now + 15s));

  // A line logged, displaced by four others, is logged again when it comes back.
  EXPECT_TRUE(r.noteAddrsLine("a"));
  EXPECT_FALSE(r.noteAddrsLine("a"));
  for (auto l : {"b", "c", "d"}) EXPECT_TRUE(r.noteAddrsLine(l));
  EXPECT_FALSE(r.noteAddrsLine("a"));
  EXPECT_TRUE(r.noteAddrsLine("e"));
  EXPECT_TRUE(r.noteAddrsLine("a"));
}

// Options of a node that would look devices up on the internet. There is no DHT in this
// build and the broker is switched off, so nothing leaves the machine. Passes run only
// when the test calls them.
NodeOptions internetNodeOptions() {
  auto o = testsupport::loopbackNodeOptions();
  o.localOnly = false;
  o.autoDetect = false;
  o.reconnectLoop = false;
  return o;
}

// Two paired nodes on loopback; `a` learns of `b` only through sightings.
struct PairedPair {
  TestNode a{internetNodeOptions()}, b;
  PairedPair() {
    a->pinWith(b->ID(), {.name = "B"});
    b->pinWith(a->ID(), {.name = "A"});
  }
  std::vector<p2p::Multiaddr> bAddrs() { return b->host().addrs(); }
};

TEST(Reconnect, SightingOfADisconnectedPairedDeviceDialsItOncePerWindow) {
  testsupport::LogCapture logs;
  PairedPair p;
  p.a->HandlePeerFound(p.b->ID(), p.bAddrs());
  ASSERT_TRUE(waitFor([&] { return p.a->IsConnected(p.b->ID()); }));
  EXPECT_TRUE(logs.waitFor("mdns: paired peer=" + logPeer(p.b->ID()) + " sighted"));

  // Dropped by the other side; a second sighting inside 15 s does not dial again.
  p.b->host().closePeer(p.a->ID());
  ASSERT_TRUE(waitFor([&] { return !p.a->IsConnected(p.b->ID()); }));
  p.a->HandlePeerFound(p.b->ID(), p.bAddrs());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.a->IsConnected(p.b->ID()));
  EXPECT_EQ(logs.matching("mdns: paired peer=").size(), 1u);

  // A reconnect pass uses the sighting.
  p.a->ReconnectPinned(Context::background());
  ASSERT_TRUE(waitFor([&] { return p.a->IsConnected(p.b->ID()); }));
  EXPECT_TRUE(logs.waitFor("reconnect: LAN dial peer=" + logPeer(p.b->ID())));
}

TEST(Reconnect, TwoFailedLanDialsDropTheSighting) {
  testsupport::LogCapture logs;
  PairedPair p;
  auto addrs = p.bAddrs();
  const auto bId = p.b->ID();
  p.b.node->Close();
  p.a->HandlePeerFound(bId, addrs);  // this sighting's own dial fails: one
  ASSERT_TRUE(waitFor([&] { return logs.has("mdns: paired peer="); }));
  p.a->ReconnectPinned(Context::background());  // two: the sighting goes
  ASSERT_TRUE(logs.waitFor("LAN sighting dropped after 2 failed LAN dials"));
  EXPECT_TRUE(p.a->Discovered().empty());
  // The failed LAN dial fell through to the internet path, which finds nothing (no DHT, no
  // broker): the device is counted absent, with holds growing on later passes.
  const std::string who = "reconnect: internet peer=" + logPeer(bId);
  ASSERT_TRUE(logs.waitFor(who + " not locatable (dht+broker) autodetect=false "
                                 "after-lan-fail=true (reads=1) next check in the next tick"));
  p.a->ReconnectPinned(Context::background());
  ASSERT_TRUE(logs.waitFor(who + " not locatable (dht+broker) autodetect=false "
                                 "after-lan-fail=false (reads=2) next check in 40s"));
  p.a->ReconnectPinned(Context::background());
  EXPECT_TRUE(logs.waitFor(who + " held — absent from the presence register (reads=2) next "
                                 "check in 40s"));
}

TEST(Reconnect, UserDisconnectStopsRedialsUntilReconnectAll) {
  PairedPair p;
  ASSERT_TRUE(testsupport::connectNodes(*p.a, *p.b));
  ASSERT_TRUE(p.a->Disconnect(p.b->ID()));
  ASSERT_TRUE(waitFor([&] { return !p.a->IsConnected(p.b->ID()); }));
  p.a->HandlePeerFound(p.b->ID(), p.bAddrs());
  p.a->ReconnectPinned(Context::background());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.a->IsConnected(p.b->ID()));

  p.a->ReconnectAll(Context::background());
  EXPECT_TRUE(waitFor([&] { return p.a->IsConnected(p.b->ID()); }));
}

TEST(Reconnect, LocalOnlyNodeNeverTakesTheInternetPath) {
  testsupport::LogCapture logs;
  TestNode a;  // local-only, as test nodes are
  TestNode b;
  a->pinWith(b->ID(), {.name = "B"});
  a->ReconnectPinned(Context::background());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logs.has("reconnect: internet"));
}

}  // namespace
}  // namespace core
