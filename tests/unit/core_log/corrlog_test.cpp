#include "core/log/corrlog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, MutesAKeyForItsWindow) {
  Throttle throttle;
  const Throttle::Clock::time_point t0{};
  EXPECT_TRUE(throttle.allow("pair-refuse|A", 30s, t0));
  EXPECT_FALSE(throttle.allow("pair-refuse|A", 30s, t0 + 29s));
  // Other keys are independent.
  EXPECT_TRUE(throttle.allow("pair-refuse|B", 30s, t0 + 29s));
  // A muted attempt does not extend the window: it still ends 30 s after the first line.
  EXPECT_TRUE(throttle.allow("pair-refuse|A", 30s, t0 + 30s));
  EXPECT_FALSE(throttle.allow("pair-refuse|A", 30s, t0 + 59s));
  EXPECT_TRUE(throttle.allow("pair-refuse|A", 30s, t0 + 60s));
  // Without an injected clock the real one is used.
  EXPECT_TRUE(throttle.allow("limited-carry|x", 300s));
  EXPECT_FALSE(throttle.allow("limited-carry|x", 300s));
}

TEST(Throttle, ForgettingOldKeysChangesNoAnswer) {
  Throttle throttle;
  const Throttle::Clock::time_point t0{};
  ASSERT_TRUE(throttle.allow("limited-carry|files|A", 300s, t0));
  // Thousands of one-off keys with a short window (as error texts make) push the map
  // over its sweep size while the long-window key is 100 s old.
  const auto t1 = t0 + 100s;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(throttle.allow("webdav-fail|s|" + std::to_string(i), 30s, t1 + 1ms * i));
  }
  // The sweep kept the key whose 300 s window is still open, and the fresh keys.
  EXPECT_FALSE(throttle.allow("limited-carry|files|A", 300s, t0 + 200s));
  EXPECT_FALSE(throttle.allow("webdav-fail|s|0", 30s, t1 + 10s));
  EXPECT_TRUE(throttle.allow("limited-carry|files|A", 300s, t0 + 300s));
}

TEST(PeerForms, LastCharactersOfTheId) {
  struct Case {
    const char* id;
    const char* log;
    const char* shortForm;
  } cases[] = {
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", "eQAJU5SA", "Device AJU5SA"},
      {"123456789", "23456789", "Device 456789"},
      {"12345678", "12345678", "12345678"},
      {"Qm12", "Qm12", "Qm12"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(logPeer(c.id), c.log);
    EXPECT_EQ(shortPeer(c.id), c.shortForm);
  }
}

TEST(SizeClass, Bounds) {
  struct Case {
    uint64_t bytes;
    std::string_view want;
  } cases[] = {
      {0, "<1K"},     {1023, "<1K"},    {1024, "<16K"},    {16383, "<16K"},
      {16384, "<1M"}, {1048575, "<1M"}, {1048576, ">=1M"}, {UINT64_MAX, ">=1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sizeClass(c.bytes), c.want);
  }
}

// Expected values from: printf 'ov-pylon-xfer-log-v1|abc' | sha256sum | cut -c1-12
TEST(XferKey, KnownAnswers) {
  EXPECT_EQ(xferKey("abc"), "ced974008f0d");
  EXPECT_EQ(xferKey(""), "b9925cb72677");
  EXPECT_EQ(xferKey("photo.png|12D3KooWxyz"), "a1c30201c866");
}

TEST(NewCorrID, TwelveLowerHexCharactersAndFresh) {
  const std::regex hex12("[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewCorrID();
    EXPECT_TRUE(std::regex_match(id, hex12)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TzOffset, FormatsSignHoursAndMinutes) {
  struct Case {
    long seconds;
    const char* want;
  } cases[] = {
      {0, "+00:00"},      {7200, "+02:00"},  {-19800, "-05:30"}, {20700, "+05:45"},
      {-36000, "-10:00"}, {50400, "+14:00"}, {-37, "+00:00"},    {1050, "+00:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(tzOffsetText(c.seconds), c.want);
  }
}

// Sets TZ for the test and restores it afterwards.
class TzEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TzEnv, FollowsTheCurrentZone) {
  // POSIX zone strings give offsets west of UTC, without daylight saving.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "+00:00"},
      {"CET-2", "+02:00"},
      {"IST-5:30", "+05:30"},
      {"NST+5:30", "-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(tzOffsetText(), c.want);
  }
}

}  // namespace
}  // namespace core
