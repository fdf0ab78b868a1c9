#include "core/webdav/lock_table.hpp"

#include <gtest/gtest.h>

namespace core::webdav {
namespace {

using std::chrono::seconds;

TEST(LockTable, LocksExpireAfterTheirTimeout) {
  LockTable::Clock::time_point now{};
  LockTable t([&] { return now; });
  auto l = t.create("/a", true, false, "", seconds(10));
  ASSERT_TRUE(l);
  ASSERT_TRUE(t.create("/b", true, false, "", std::nullopt));
  now += seconds(4);
  EXPECT_EQ(t.secondsLeft(*l), 6);
  ASSERT_TRUE(t.refresh(l->token, seconds(10)));
  now += seconds(9);
  EXPECT_EQ(t.covering("/a").size(), 1u);
  now += seconds(2);
  EXPECT_TRUE(t.covering("/a").empty());
  EXPECT_FALSE(t.find(l->token));
  EXPECT_EQ(t.covering("/b").size(), 1u);
}

TEST(LockTable, ConflictsFollowScopeAndDepth) {
  LockTable t;
  ASSERT_TRUE(t.create("/d/f", false, false, "", seconds(60)));
  ASSERT_TRUE(t.create("/x", true, true, "", seconds(60)));
  struct Case {
    const char* name;
    const char* root;
    bool exclusive;
    bool infinite;
    bool conflict;
  };
  const Case cases[] = {
      {"shared beside shared", "/d/f", false, false, false},
      {"exclusive on shared", "/d/f", true, false, true},
      {"depth 0 on parent", "/d", true, false, false},
      {"infinity on parent", "/d", true, true, true},
      {"shared infinity on parent", "/d", false, true, false},
      {"below an infinite lock", "/x/y/z", false, false, true},
      {"sibling name prefix", "/xy", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.conflict(c.root, c.exclusive, c.infinite).has_value(), c.conflict);
  }
}

TEST(ParseTimeout, FirstUsableEntryWins) {
  struct Case {
    const char* text;
    std::optional<seconds> want;
  };
  const seconds fallback(77);
  const Case cases[] = {
      {"Second-100", seconds(100)},
      {"Infinite, Second-5", kMaxTimeout},
      {"Second-7200", kMaxTimeout},
      {"bogus, Second-5", seconds(5)},
      {"second-5", seconds(5)},
      {"Second-99999999999999999999", kMaxTimeout},
      {"", fallback},
      {"Second-", fallback},
      {"Second-1x", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeout(c.text, fallback), c.want);
  }
}

}  // namespace
}  // namespace core::webdav
