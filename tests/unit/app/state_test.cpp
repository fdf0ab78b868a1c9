/*
 * Checks the saved state of the program: its exact JSON text, how damaged input is read, whether a
 * save survives a sudden kill, and where the file's folder lies. Encoding and decoding are tested
 * in memory, while writing and loading go through a temporary folder. Reading never reports an
 * error here: what cannot be used comes back as zero values, so a version of 0 tells that nothing
 * was loaded.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"

namespace app {
namespace {

using testsupport::TempDir;

appState sample() {
  appState st;
  st.version = 1;
  st.code = "abcd efgh-JKLM";
  st.paused = true;
  st.folders = {{"Docs", "/home/u/Docs/", false}, {"Docs (2)", "/srv/Docs", true}};
  st.bytesIn = 110;
  st.bytesOut = 7;
  st.clipPeers = {"12D3KooWA"};
  st.settings.ttlHours = 5;
  st.settings.appearance = "dark";
  st.settings.autoDetectOff = true;
  return st;
}

TEST(AppState, EncodesKeysInFileOrderAndRoundTrips) {
  appState st = sample();
  // The raw strings need their own delimiter, because the folder name "Docs (2)" holds a
  // parenthesis followed by a quote, which would end a plain one. The clipPaused key is absent
  // here since it is written only when true, and then comes last.
  const std::string want =
      R"j({"version":1,"code":"abcd efgh-JKLM","paused":true,"folders":[)j"
      R"j({"name":"Docs","path":"/home/u/Docs/","rw":false},)j"
      R"j({"name":"Docs (2)","path":"/srv/Docs","rw":true}],"bytesIn":110,"bytesOut":7,)j"
      R"j("clipPeers":["12D3KooWA"],"settings":{"captureOff":false,"shareOff":false,)j"
      R"j("imagesOff":false,"ttlHours":5,"appearance":"dark","hotkey":"","openOnLaunch":false,)j"
      R"j("onTopOff":false,"keepConnectedMin":0,"localOnly":false,"autoDetectOff":true}})j";
  EXPECT_EQ(encodeState(st), want);
  st.clipPaused = true;
  const std::string text = encodeState(st);
  EXPECT_NE(text.find(R"j(,"clipPaused":true})j"), std::string::npos);
  appState back = decodeState(text);
  EXPECT_EQ(back.code, st.code);
  EXPECT_EQ(back.folders, st.folders);
  EXPECT_EQ(back.clipPeers, st.clipPeers);
  EXPECT_EQ(back.settings, st.settings);
  EXPECT_TRUE(back.clipPaused);
  EXPECT_EQ(back.bytesIn, 110);
}

TEST(AppState, BadInputGivesZeroValuesKeyByKey) {
  EXPECT_EQ(decodeState("not json").code, "");
  EXPECT_TRUE(decodeState("[1,2]").folders.empty());
  // A key of the wrong type stays zero; the others are still taken.
  appState st = decodeState(
      R"j({"code":7,"paused":true,"folders":"x","bytesIn":"9","clipPeers":["a",3,"b"],)j"
      R"j("settings":{"ttlHours":"24","appearance":"light","localOnly":1},"junk":true})j");
  // Values are not converted: the string "9" does not become 9, and the number 1 does not become
  // true. In a list only the wrong element is dropped, so "a", 3, "b" gives two peers.
  EXPECT_EQ(st.code, "");
  EXPECT_TRUE(st.paused);
  EXPECT_TRUE(st.folders.empty());
  EXPECT_EQ(st.bytesIn, 0);
  EXPECT_EQ(st.clipPeers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.settings.ttlHours, 0);
  EXPECT_EQ(st.settings.appearance, "light");
  EXPECT_FALSE(st.settings.localOnly);

  TempDir dir;
  EXPECT_EQ(loadState(dir.path()).version, 0);  // missing file
}

// Zero and negative lifetimes fall back to 24 hours when ttl() is asked; positive ones pass
// unchanged.
TEST(AppState, JunkLifetime) {
  for (auto [hours, ttl] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 24}, {-3, 24}, {1, 1}, {72, 72}}) {
    appSettings s;
    s.ttlHours = hours;
    EXPECT_EQ(s.ttl(), ttl) << hours;
  }
}

TEST(AppState, KilledWhileSavingLeavesAWholeFile) {
  TempDir dir;
  appState small = sample();
  // A whole file exists before the first kill, so a later version of 0 means a broken save and not
  // one that never happened.
  ASSERT_TRUE(writeState(dir.path(), small));
  appState big = sample();
  // The long list makes a save take longer, so a kill is likelier to land inside it. The two
  // states hold 2 and 4002 folders, and any other count means a mixed file.
  for (int i = 0; i < 4000; ++i)
    big.folders.push_back({"f" + std::to_string(i), "/p/" + std::to_string(i), true});
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        writeState(dir.path(), (round % 2) ? big : small);
        writeState(dir.path(), (round % 2) ? small : big);
      }
    }
    // The delay grows from 2 ms to 15.3 ms over the 20 rounds, so the kills fall at different
    // points of the saving loop.
    usleep(static_cast<useconds_t>(2000 + round * 700));
    kill(pid, SIGKILL);
    // Waiting makes sure the child is gone before the file is read, and leaves no zombie.
    waitpid(pid, nullptr, 0);
    const appState st = loadState(dir.path());
    EXPECT_EQ(st.version, 1) << "round " << round;
    EXPECT_TRUE(st.folders.size() == small.folders.size() ||
                st.folders.size() == big.folders.size())
        << st.folders.size();
  }
}

TEST(AppState, StateDirFollowsXdgAndDemo) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::string real = realStateDir();
  EXPECT_EQ(real, dir.path() + "/OrvellaPylon");
  const std::string demo = stateDirFor(real, true);
  EXPECT_EQ(demo, real + "/demo-mode");
  struct stat st;
  // Asking for the demo folder also creates it, open to its owner only.
  ASSERT_EQ(stat(demo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace app
