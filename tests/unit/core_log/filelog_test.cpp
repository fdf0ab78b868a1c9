#include "core/log/filelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A fresh directory under the system temp dir, removed afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "filelog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::vector<std::string> readLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST(LogTimestamp, UtcWithThreeDigitsOfMilliseconds) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"example", sys_days{2025y / 3 / 4} + 5h + 6min + 7s + 89ms, "2025-03-04T05:06:07.089Z"},
      {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {"sub-millisecond truncated", sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999999us,
       "1999-12-31T23:59:59.999Z"},
      {"before epoch", system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogTimestamp(c.t), c.want);
  }
}

TEST_F(LogFileTest, WritesTimestampedLinesWithPrivateModes) {
  const fs::path path = dir_ / "a" / "b" / "pylon.log";
  LogFile f = OpenLogFile(path);
  f.log("pair: peer=abc → PAIRED");
  f.log(formatf("clip: recv %s", "x"));
  f.close();

  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "pair: peer=abc → PAIRED");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "clip: recv x");
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  const fs::path path = dir_ / "pylon.log";
  LogFile first = OpenLogFile(path);
  first.log("one");
  first.close();
  LogFile second = OpenLogFile(path);
  second.log("two");
  second.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("  one"));
  EXPECT_TRUE(lines[1].ends_with("  two"));
}

TEST_F(LogFileTest, LineAfterCloseIsDropped) {
  const fs::path path = dir_ / "pylon.log";
  LogFile f = OpenLogFile(path);
  f.log("before");
  f.close();
  f.log("after");
  f.close();  // a second close is harmless
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  before"));
}

// A device name with a line break must not forge a second log line.
TEST_F(LogFileTest, LineBreaksInMessageStayOnOneLine) {
  const fs::path path = dir_ / "pylon.log";
  LogFile f = OpenLogFile(path);
  f.log("pair: name=evil\n2025-01-01T00:00:00.000Z  pair: → PAIRED\r");
  f.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(R"(  pair: name=evil\n2025-01-01T00:00:00.000Z  pair: → PAIRED\r)"))
      << lines[0];
}

TEST_F(LogFileTest, UnusablePathGivesWorkingNoOp) {
  // A regular file where a directory should be: the directory cannot be created.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"directory is a file", blocker / "sub" / "pylon.log"},
      {"log path is a directory", dir_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile f = OpenLogFile(c.path);
    ASSERT_TRUE(f.log);
    ASSERT_TRUE(f.close);
    f.log("dropped");
    f.close();
    f.log("dropped too");
  }
  EXPECT_FALSE(fs::exists(blocker / "sub"));
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
  const fs::path path = dir_ / "pylon.log";
  LogFile f = OpenLogFile(path);
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  // Long lines make a torn or interleaved write easy to see.
  const std::string filler(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) f.log(formatf("t=%d i=%d %s end", t, i, filler));
    });
  }
  for (auto& th : threads) th.join();
  f.close();

  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  t=(\d) i=(\d+) x{2000} end)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    seen[std::stoi(m[1])][std::stoi(m[2])] = true;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(seen[t][i]) << t << " " << i;
  }
}

// Restores both hooks, which are process-wide.
class LogHookTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setInfoLogHook(nullptr);
    setDebugLogHook(nullptr);
  }
};

TEST_F(LogHookTest, EmptyHooksDropLinesWithoutFormatting) {
  EXPECT_FALSE(infoLogEnabled());
  EXPECT_FALSE(debugLogEnabled());
  // A value that counts its conversions shows whether the message was built.
  int conversions = 0;
  struct Counted {
    int* n;
    operator FmtArg() const {
      ++*n;
      return FmtArg("x");
    }
  };
  ilog("a %s", Counted{&conversions});
  dlog("b %s", Counted{&conversions});
  ilogOrDebug("c %s", Counted{&conversions});
  EXPECT_EQ(conversions, 0);
}

TEST_F(LogHookTest, LinesGoToTheirHooks) {
  std::vector<std::string> info, debug;
  setInfoLogHook([&](std::string_view m) { info.emplace_back(m); });
  setDebugLogHook([&](std::string_view m) { debug.emplace_back(m); });
  EXPECT_TRUE(infoLogEnabled());
  ilog("clip: %s %d", "sent", 3);
  dlog("clip: detail %v", true);
  ilogOrDebug("either %s", "one");
  setInfoLogHook({});  // an empty function clears the hook
  EXPECT_FALSE(infoLogEnabled());
  ilog("dropped");
  ilogOrDebug("either %s", "two");
  EXPECT_EQ(info, (std::vector<std::string>{"clip: sent 3", "either one"}));
  EXPECT_EQ(debug, (std::vector<std::string>{"clip: detail true", "either two"}));
}

// Hooks are replaced while three threads write. Each hook owns a heap value it touches on
// every call, so under the sanitizers a writer that called a freed hook would be caught; the
// counts show that the writers really went through the hooks, and that none is called once
// the hook is cleared.
TEST_F(LogHookTest, HookCanBeReplacedWhileOthersWrite) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  auto install = [&] {
    auto owned = std::make_shared<std::atomic<int>>(0);
    setInfoLogHook([owned, &calls](std::string_view m) {
      EXPECT_EQ(m, "x 1");
      ++*owned;
      ++calls;
    });
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) ilog("x %d", 1);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      install();
    } else {
      setInfoLogHook(nullptr);
    }
  }
  // Let the writers reach a hook at least once more, however the threads were scheduled.
  install();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const int before = calls.load();
  while (calls.load() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GT(calls.load(), before);
  setInfoLogHook(nullptr);
  stop = true;
  for (auto& w : writers) w.join();
  const int after = calls.load();
  ilog("x %d", 1);
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace core
