/*
 * Exercises ActivityLog through its calls: adding events, sampling throughput, turning device
 * lists into connection events, and saving to and loading from a JSON file. Where time matters,
 * the log and the test share one ManualClock, so ageing and sampling gaps come from advance() and
 * not from waiting. Persistence is checked by writing with one log and loading a second one from
 * the same path.
 */
#include "app/activity.hpp"

#include <gtest/gtest.h>

#include "core/base/statefile.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

core::PairedDevice device(const p2p::PeerId& id, const std::string& name, bool connected) {
  core::PairedDevice d;
  d.ID = id;
  d.Name = name;
  d.Connected = connected;
  d.RateIn = 10;
  d.RateOut = 20;
  return d;
}

TEST(Activity, KeepsTheNewest5000AndReloadsWithin30Days) {
  testsupport::TempDir dir;
  auto clock = std::make_shared<testsupport::ManualClock>();
  const std::string path = dir.file("activity.json");
  {
    ActivityLog log(path, clock);
    log.add({0, "paused", "", "", "old", "", 0});
    clock->advance(std::chrono::hours(24));
    // With "old" this makes 5001 events, one over the limit, so exactly the oldest has to go.
    for (int i = 0; i < 5000; ++i) log.add({0, "sent", "", "", "e" + std::to_string(i), "text", 0});
    auto events = log.recentEvents();
    ASSERT_EQ(events.size(), 5000u);
    EXPECT_EQ(events.front().text, "e4999");
    EXPECT_EQ(events.back().text, "e0");  // "old" was dropped
    log.persist();
  }
  {
    // Thirty days and a bit later, everything is older than the window.
    clock->advance(std::chrono::hours(24 * 30) + 1s);
    // The last events were added after the 24 hour step, so for them too this is 30 days and one
    // second later.
    ActivityLog log(path, clock);
    log.load();
    EXPECT_TRUE(log.recentEvents().empty());
    EXPECT_EQ(log.historyStart(), 0);
  }
}

TEST(Activity, SamplesAtMostEvery30Seconds) {
  testsupport::TempDir dir;
  auto clock = std::make_shared<testsupport::ManualClock>();
  ActivityLog log(dir.file("activity.json"), clock);
  const auto a = testsupport::peerFromSeedByte(1);
  const auto b = testsupport::peerFromSeedByte(2);
  std::vector<core::PairedDevice> devices{device(a, "A", true), device(b, "B", false)};
  log.sampleThroughput(devices, 1, 2);
  clock->advance(10s);
  log.sampleThroughput(devices, 3, 4);  // too soon
  clock->advance(20s);
  // The samples come at 0, 10 and 30 seconds. The refused one must not restart the interval, and a
  // gap of exactly 30 seconds is enough.
  log.sampleThroughput(devices, 5, 6);
  EXPECT_EQ(log.history("all", 0, INT64_MAX).size(), 2u);
  EXPECT_EQ(log.history(a.toBase58(), 0, INT64_MAX).size(), 2u);
  EXPECT_TRUE(log.history(b.toBase58(), 0, INT64_MAX).empty());  // never connected
  const int64_t t0 = log.history("all", 0, INT64_MAX)[0].t;
  EXPECT_EQ(log.history("all", t0, t0).size(), 1u);  // both ends included
  EXPECT_TRUE(log.history("all", t0 + 100, t0).empty());
  EXPECT_EQ(log.historyStart(), t0);
}

TEST(Activity, ConnectionChangesAndUnpairedDevices) {
  testsupport::TempDir dir;
  ActivityLog log(dir.file("activity.json"), nullptr);
  const auto a = testsupport::peerFromSeedByte(1);
  // The log remembers the list of the previous call and reports the differences, so the order of
  // these calls matters. With no earlier list, a connected device counts as newly connected.
  auto ev = log.connectionChanges({device(a, "Studio", true)});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "connected");
  EXPECT_EQ(ev[0].peer, a.toBase58());
  EXPECT_EQ(ev[0].name, "Studio");
  EXPECT_TRUE(log.connectionChanges({device(a, "Studio", true)}).empty());
  ev = log.connectionChanges({device(a, "Studio", false)});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "Disconnected");
  // Connected, then unpaired: it drops out without a "disconnected" event.
  log.connectionChanges({device(a, "Studio", true)});
  EXPECT_TRUE(log.connectionChanges({}).empty());
}

TEST(Activity, CorruptFileGivesAnEmptyLogThatTheNextWriteReplaces) {
  testsupport::TempDir dir;
  const std::string path = dir.file("activity.json");
  // The JSON breaks off inside a value, as a half-written file would.
  ASSERT_TRUE(core::writeFileAtomic(path, "{\"events\": [tru"));
  ActivityLog log(path, nullptr);
  log.load();
  EXPECT_TRUE(log.recentEvents().empty());
  log.add({0, "resumed", "", "", "Resumed sharing", "", 0});
  log.persist();
  ActivityLog again(path, nullptr);
  again.load();
  ASSERT_EQ(again.recentEvents().size(), 1u);
  EXPECT_EQ(again.recentEvents()[0].text, "Resumed sharing");
}

}  // namespace
}  // namespace app
