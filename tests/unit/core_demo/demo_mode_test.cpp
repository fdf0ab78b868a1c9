/*
 * Checks how demo mode is turned on, by an environment variable or by a marker file in the real
 * state directory, and how the demo folder and its session file follow from that. The marker's
 * text is the time of the switch. DemoNewSession keeps a copy of that text in the session file and
 * reports a new session when the two differ.
 */
#include "core/demo/demo_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace core {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Gives the permission bits, or 0 when stat fails, so the tests below read 0 as "no such file".
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The cast drops whatever is finer than the system clock's tick. The values passed in are whole
// microseconds, so they survive a clock that counts in microseconds.
std::chrono::system_clock::time_point atNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

TEST(DemoMode, EnabledByEnvironmentOrMarker) {
  TempDir real;
  // The variable is trimmed and compared without regard to case, so " TRUE \n" counts but "yes"
  // does not. With a marker present the result is true even when the variable says "0".
  struct Case {
    const char* env;  // nullptr: unset
    bool marker;
    bool want;
  } cases[] = {
      {nullptr, false, false}, {" TRUE \n", false, true}, {"1", false, true}, {"True", false, true},
      {"yes", false, false},   {"0", true, true},         {"", true, true},   {nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + (c.marker ? " with marker" : ""));
    ScopedEnv env("OV_PYLON_DEMO", c.env);
    // Passing false removes the marker left by the case before, as all cases share one directory.
    ASSERT_TRUE(SetDemoMarker(real.path(), c.marker));
    EXPECT_EQ(DemoEnabledFor(real.path()), c.want);
  }
}

TEST(DemoMode, MarkerHoldsTheSwitchTimeAndGoesAwayQuietly) {
  TempDir real;
  const std::string marker = real.file("demo-mode.enabled");
  ASSERT_TRUE(SetDemoMarker(real.path(), true, atNanos(1'767'225'600'123'456'000)));
  EXPECT_EQ(readSmallFile(marker).value_or(""), "1767225600123456000\n");
  EXPECT_EQ(modeOf(marker), 0600u);
  ASSERT_TRUE(SetDemoMarker(real.path(), false));
  EXPECT_EQ(modeOf(marker), 0u);
  EXPECT_TRUE(SetDemoMarker(real.path(), false));  // already gone
}

TEST(DemoMode, StateDirIsPrivate) {
  TempDir real;
  const std::string dir = DemoStateDir(real.path());
  EXPECT_EQ(dir, real.file("demo-mode"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(DemoStateDir(real.path()), dir);  // an existing folder is fine
}

TEST(DemoMode, NewSessionOnlyWhenTheMarkerChanged) {
  TempDir real;
  const std::string demoDir = DemoStateDir(real.path());
  const std::string session = joinPath(demoDir, "session");

  // From the environment: no marker, so the session is "env".
  EXPECT_TRUE(DemoNewSession(real.path(), demoDir));
  EXPECT_EQ(readSmallFile(session).value_or(""), "env");
  EXPECT_EQ(modeOf(session), 0600u);
  // The first call stored the session, so asking again gives false: the call uses up its own
  // answer.
  EXPECT_FALSE(DemoNewSession(real.path(), demoDir));

  ASSERT_TRUE(SetDemoMarker(real.path(), true, atNanos(1'000)));
  EXPECT_TRUE(DemoNewSession(real.path(), demoDir));
  EXPECT_EQ(readSmallFile(session).value_or(""), "1000\n");
  EXPECT_FALSE(DemoNewSession(real.path(), demoDir));

  // Switched off and on again: a new session.
  ASSERT_TRUE(SetDemoMarker(real.path(), false));
  // The time differs from the earlier 1'000, so the marker's text no longer matches the stored
  // session.
  ASSERT_TRUE(SetDemoMarker(real.path(), true, atNanos(2'000)));
  EXPECT_TRUE(DemoNewSession(real.path(), demoDir));
  EXPECT_FALSE(DemoNewSession(real.path(), demoDir));
}

}  // namespace
}  // namespace core
