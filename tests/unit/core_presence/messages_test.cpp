// The presence and collaborative-sync message codecs, the awaiting-confirmation rule and
// the task group.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/base/task_group.hpp"
#include "core/node/node.hpp"
#include "core/presence/heartbeat_msg.hpp"
#include "core/sync/sync_msg.hpp"
#include "tests/support/memory_stream.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// Drops the four bytes that precede the JSON text in a frame.
std::string payloadOf(const p2p::Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  return std::string(frame.begin() + 4, frame.end());
}

// "paused" is written even when false, while the other keys are left out when empty or false. Each
// case is also read back from the same bytes, which shows that an omitted key returns as its empty
// value.
TEST(HeartbeatMessage, KeyOrderAndOmittedEmptyValues) {
  Heartbeat full;
  full.paused = true;
  full.version = "4.20.57";
  full.product = "pylon";
  full.caps = {"clip_receipt", "collab_sync"};
  full.awaitingConfirm = true;
  struct Case {
    const char* name;
    Heartbeat hb;
    std::string want;
  } cases[] = {
      {"empty keeps the pause flag", Heartbeat{}, R"({"paused":false})"},
      {"full", full,
       R"({"paused":true,"version":"4.20.57","product":"pylon",)"
       R"("caps":["clip_receipt","collab_sync"],"awaitingConfirm":true})"},
      {"held pairing answer", heldPairingHeartbeat(), R"({"paused":false,"awaitingConfirm":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemoryWriter w;
    ASSERT_TRUE(writeHeartbeat(w, c.hb));
    // Compared as text: comparing parsed JSON objects would not notice a change in key order.
    EXPECT_EQ(payloadOf(w.data()), c.want);

    testsupport::MemoryReader r(w.data());
    auto back = readHeartbeat(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->paused, c.hb.paused);
    EXPECT_EQ(back->version, c.hb.version);
    EXPECT_EQ(back->product, c.hb.product);
    EXPECT_EQ(back->caps, c.hb.caps);
    EXPECT_EQ(back->awaitingConfirm, c.hb.awaitingConfirm);
  }
}

// One wrong value refuses the whole message, as with the number inside "caps"; it is neither
// skipped nor converted. The last text is valid JSON but not an object.
TEST(HeartbeatMessage, WrongTypesAreRefused) {
  for (const char* text : {R"({"paused":"yes"})", R"({"caps":["a",1]})", R"({"caps":"a"})",
                           R"({"version":4})", R"([true])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHeartbeat(nlohmann::json::parse(text)));
  }
  // Unknown keys are ignored, missing ones read as empty.
  auto hb = parseHeartbeat(nlohmann::json::parse(R"({"future":1,"product":"orvella"})"));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->product, "orvella");
  EXPECT_FALSE(hb->paused);
}

// The state lasts 90 seconds inclusive, so t0 + 90s still shows it and one millisecond more does
// not. A heartbeat ends it early only when strictly later than the awaiting answer: one at t0
// changes nothing, one at t0 + 1ms clears it.
TEST(AwaitingConfirm, ShownForNinetySecondsUntilANormalHeartbeat) {
  // All times are offsets from this one value and are passed in, so the limits are tested exactly
  // and without sleeping.
  const auto t0 = std::chrono::system_clock::now();
  using Opt = std::optional<std::chrono::system_clock::time_point>;
  struct Case {
    const char* name;
    Opt awaiting, lastBeat;
    std::chrono::system_clock::time_point now;
    bool want;
  } cases[] = {
      {"never answered awaiting", std::nullopt, t0, t0 + 1s, false},
      {"just answered, no heartbeat yet", t0, std::nullopt, t0, true},
      {"90 s later still shown", t0, std::nullopt, t0 + 90s, true},
      {"over 90 s later gone", t0, std::nullopt, t0 + 90s + 1ms, false},
      {"heartbeat before the awaiting answer", t0, t0 - 20s, t0 + 10s, true},
      {"heartbeat at the same time", t0, t0, t0 + 10s, true},
      {"normal heartbeat after it clears at once", t0, t0 + 1ms, t0 + 2ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(awaitingConfirmAt(c.awaiting, c.lastBeat, c.now), c.want);
  }
}

TEST(SyncMessage, RoundTripAndFieldRules) {
  syncCtl f;
  f.Type = "push";
  f.Rel = "a/b.txt";
  f.Size = 5000;
  f.Mtime = 1700000000;
  // Keys follow the order t, rel, size, mtime, and fields that were not set are left out. The
  // "done" message below therefore shrinks to its type, without a zero size or time.
  EXPECT_EQ(syncCtlJSON(f).dump(),
            R"({"t":"push","rel":"a/b.txt","size":5000,"mtime":1700000000})");
  syncCtl done;
  done.Type = "done";
  EXPECT_EQ(syncCtlJSON(done).dump(), R"({"t":"done"})");

  auto back = parseSyncCtl(nlohmann::json::parse(
      R"({"t":"manifest-req","root":"/r","excl":["*.tmp"],"entries":[{"x":1}],"more":true,)"
      R"("payload":{"pairId":"p"}})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Root, "/r");
  EXPECT_EQ(back->Excludes, std::vector<std::string>{"*.tmp"});
  // Entries are kept as plain JSON, so the unknown key "x" inside one does not make the message
  // fail.
  EXPECT_TRUE(back->Entries.is_array());
  EXPECT_TRUE(back->More);
  EXPECT_EQ(back->Payload["pairId"], "p");

  // A size must be a whole number: text is not converted and 1.5 is not rounded. "entries" must be
  // an array, so an empty object is refused too.
  for (const char* bad : {R"({"t":1})", R"({"t":"push","size":"5"})", R"({"t":"x","entries":{}})",
                          R"({"t":"push","size":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseSyncCtl(nlohmann::json::parse(bad)));
  }
}

TEST(SyncMessage, PayloadRecords) {
  ShareRequest req;
  req.pairId = "pair-1";
  req.excludes = {"*.o"};
  // Goes through dumped text, so the record has to survive real serialization and not just a copy
  // of the JSON value.
  auto parsed = parseShareRequest(nlohmann::json::parse(shareRequestJSON(req).dump()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pairId, "pair-1");
  EXPECT_EQ(parsed->excludes, req.excludes);

  ShareResult result;
  result.pairId = "p";
  result.granted = true;
  EXPECT_EQ(shareResultJSON(result).dump(), R"({"pairId":"p","granted":true})");

  // A frame without a payload cannot be decoded; one without "pairId" decodes as empty.
  EXPECT_FALSE(parseShareRequest(nlohmann::json()));
  EXPECT_FALSE(parseShareResult(nlohmann::json::parse("[1]")));
  EXPECT_FALSE(parseLockMsg(nlohmann::json::parse(R"({"pairId":7})")));
  auto empty = parseShareResult(nlohmann::json::parse(R"({"granted":true})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pairId.empty());
}

// The sleep makes it likely that tasks are still running when closeAndWait is called, so a count
// of 4 right after it shows that it waited for them. After closing, spawn returns false and drops
// the task: the count is still 4 at the end, where a task that had been accepted would have made
// it 5.
TEST(TaskGroup, WaitsForTasksAndRefusesAfterClose) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(group.spawn([&] {
      std::this_thread::sleep_for(20ms);
      done++;
    }));
  }
  group.closeAndWait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(group.spawn([&] { done++; }));
  group.closeAndWait();  // idempotent
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace core
