// Node construction: the identity and app id files, the device name, the clipboard pause
// line, and the cancellable context the node's loops run on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/base/statefile.hpp"
#include "core/log/filelog.hpp"
#include "tests/support/node_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::loopbackNodeOptions;
using testsupport::TempDir;

// A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The temporary stream closes at the end of the statement, so the data is in the file before a
// node opens it.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(NodeIdentity, KeyFileIsCreatedPrivateAndKeepsThePeerId) {
  TempDir dir;
  const std::string state = dir.path() + "/a/b";
  p2p::PeerId first;
  {
    auto n = core::Node::NewNode(state, loopbackNodeOptions());
    ASSERT_TRUE(n) << n.error().message();
    first = (*n)->ID();
  }
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state + "/identity.key"), 0600u);
  EXPECT_EQ(modeOf(state + "/appid"), 0600u);
  auto key = core::readSmallFile(state + "/identity.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 68u);
  auto again = core::Node::NewNode(state, loopbackNodeOptions());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID(), first);
}

TEST(NodeIdentity, ListensOncePerAddress) {
  testsupport::TestNode n;
  // One loopback address asked for: one listener, so one port.
  EXPECT_EQ(n->host().listenAddrs().size(), 1u);
}

TEST(NodeIdentity, DamagedKeyFileFailsConstruction) {
  TempDir dir;
  // As long as the key file measured in the test above, so the length alone cannot be what makes
  // construction fail.
  writeFile(dir.file("identity.key"), std::string(68, '\x5a'));
  auto n = core::Node::NewNode(dir.path(), loopbackNodeOptions());
  EXPECT_FALSE(n);
  // The damaged file is kept for the user to look at, not replaced.
  EXPECT_EQ(core::readSmallFile(dir.file("identity.key")).value_or(""), std::string(68, '\x5a'));
}

TEST(NodeIdentity, AppIdIsKeptWhenLongEnoughAndReplacedOtherwise) {
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{"abc", false}, {"  0123456789abcdef\n", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    writeFile(dir.file("appid"), c.content);
    auto n = core::Node::NewNode(dir.path(), loopbackNodeOptions());
    ASSERT_TRUE(n);
    if (c.kept) {
      EXPECT_EQ((*n)->AppID(), "0123456789abcdef");
    } else {
      EXPECT_EQ((*n)->AppID().size(), 32u);
      EXPECT_EQ(core::readSmallFile(dir.file("appid")).value_or(""), (*n)->AppID());
    }
  }
}

TEST(NodeIdentity, DeviceNameFromHostName) {
  struct Case {
    std::string host;
    std::string name;
  } cases[] = {{"Studio-Mac.local", "Studio-Mac"},
               {".local", "Device"},
               {"box.LOCAL", "box.LOCAL"},
               {"  spaced  ", "spaced"},
               {"", "Device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    auto opts = loopbackNodeOptions();
    opts.hostName = c.host;
    auto n = core::Node::NewNode(dir.path(), opts);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)->Name(), c.name);
  }
}

TEST(NodeFlags, ClipboardPauseWritesOneLinePerChange) {
  std::vector<std::string> lines;
  std::mutex mu;
  core::setInfoLogHook([&](std::string_view m) {
    // The hook is process-wide and may be called from the node's own threads, hence the lock. The
    // prefix filter keeps unrelated lines from the node out of the count.
    std::lock_guard lock(mu);
    if (m.starts_with("clip:")) lines.emplace_back(m);
  });
  testsupport::TestNode n;
  n->SetClipboardPaused(true);
  // Repeating the current state must write nothing, so three calls give two lines.
  n->SetClipboardPaused(true);
  n->SetClipboardPaused(false);
  // The hook refers to local variables, so it has to be cleared before they go out of scope.
  core::setInfoLogHook(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "clip: sharing PAUSED on this device (send and receive) by the user");
  EXPECT_EQ(lines[1], "clip: sharing RESUMED on this device (send and receive) by the user");
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = core::Context::background().withCancel();
  // With a limit of an hour, only the parent's cancel can end the child during the test.
  auto [child, cancelChild] = parent.withTimeout(1h);
  std::thread sleeper([c = child] { EXPECT_FALSE(c.sleepFor(1h)); });
  // Gives the thread time to enter its sleep, so that cancel() has a sleeper to wake. The expected
  // result is the same if it arrives late.
  std::this_thread::sleep_for(20ms);
  cancel();
  sleeper.join();
  EXPECT_TRUE(child.done());
  // The child reports the parent's reason, not a timeout of its own.
  EXPECT_TRUE(child.err().is(p2p::ErrorKind::kCancelled));
  cancelChild();
}

TEST(Context, DeadlineEndsTheContextAndIsInherited) {
  auto [ctx, cancel] = core::Context::background().withTimeout(30ms);
  auto [child, cancelChild] = ctx.withTimeout(1h);
  // The child asks for an hour but gets no more than the parent's 30 ms, so the sleep below ends
  // early and returns false.
  EXPECT_LE(*child.deadline(), *ctx.deadline());
  EXPECT_FALSE(child.sleepFor(1h));
  EXPECT_TRUE(child.err().is(p2p::ErrorKind::kTimeout));
  EXPECT_FALSE(core::Context::background().done());
  // Called after the checks, because an earlier cancel could end the context with a different
  // error than the timeout.
  cancel();
  cancelChild();
}

}  // namespace
