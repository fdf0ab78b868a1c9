// Two apps, each on its own node on loopback and paired with the other, with the fake
// platform's clipboard: what is copied on one side, what is kept, what arrives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/clip_files.hpp"
#include "core/base/statefile.hpp"
#include "core/demo/demo_mode.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_images.hpp"
#include "tests/unit/app/app_rig.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::waitFor;
using Clip = FakePlatform::Clip;

Clip text(std::string t, bool concealed = false) {
  Clip c;
  c.text = std::move(t);
  c.concealed = concealed;
  return c;
}

// Each rig gets the same name here that its peer pins it under in AppPair, so expected strings
// such as "Clipboard from Studio|" hold whichever of the two names the app shows.
core::NodeOptions named(const std::string& host) {
  core::NodeOptions o = testsupport::loopbackNodeOptions();
  o.hostName = host;
  return o;
}

// Parent folders are made first, so a nested name like "album/deep/two.txt" needs one call. The
// stream is a temporary and closes at the end of its statement, so the data is written out before
// a test copies the file.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// "Studio" copies, "Desk" receives; both have their switch on for the other.
struct AppPair {
  AppRig studio{{}, named("Studio")};
  AppRig desk{{}, named("Desk")};
  TempDir files;

  // Pinning goes both ways before the nodes connect, and the sharing switches, keyed by the peer's
  // Base58 ID, come last. Every test therefore starts from a live link with sharing on.
  AppPair() {
    core::Node& a = studio.app->node();
    core::Node& b = desk.app->node();
    core::DeviceInfo info;
    info.name = "Desk";
    a.pinWith(b.ID(), info);
    info.name = "Studio";
    b.pinWith(a.ID(), info);
    EXPECT_TRUE(testsupport::connectNodes(a, b));
    // Each side keeps its own view of the link, so both are polled before anything is copied.
    EXPECT_TRUE(waitFor([&] { return a.IsConnected(b.ID()) && b.IsConnected(a.ID()); }));
    studio.app->setClipShare(b.ID().toBase58(), true);
    // Desk may send to Studio as well. Without this the no-echo test would pass merely because
    // Desk's switch was off.
    desk.app->setClipShare(a.ID().toBase58(), true);
  }

  // Studio's clipboard gets `clip` and the monitor looks once.
  void copy(Clip clip) {
    // The clip has to be in place before the monitor is told to look. AppPair starts no loops, so
    // this call is what makes Studio read its clipboard.
    studio.platform->setClip(std::move(clip));
    studio.app->onClipboardChanged();
  }
  // Arrivals are counted by the notifications on Desk. Matching stops at the bar, so text, images
  // and files all count, and each match adds 1.
  size_t arrived() const {
    size_t n = 0;
    for (const auto& c : desk.platform->calls())
      n += c.starts_with("notify:Clipboard from Studio|");
    return n;
  }
  // The wait ends at n or more, so it can't show that nothing extra came. Tests that need an exact
  // number check arrived() again after a pause.
  bool waitArrived(size_t n) {
    return waitFor([&] { return arrived() >= n; }, 10s);
  }
  std::vector<uiJunk> deskJunk() { return desk.app->junk().Snapshot(); }
  std::vector<uiJunk> studioJunk() { return studio.app->junk().Snapshot(); }
};

TEST(ClipExchange, TextIsKeptAndSentOnceAndNeverWhenConcealed) {
  AppPair p;
  p.copy(text("hello there"));
  ASSERT_TRUE(p.waitArrived(1));
  EXPECT_EQ(p.desk.platform->count("notify:Clipboard from Studio|\u201chello there\u201d"), 1u);
  auto desk = p.deskJunk();
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk[0].kind, "text");
  EXPECT_EQ(desk[0].origin, "Studio");
  // The snapshot carries only a preview, so the full text is read from the stored entry.
  EXPECT_EQ(p.desk.app->junk().Get(desk[0].id)->Text, "hello there");
  ASSERT_EQ(p.studioJunk().size(), 1u);
  EXPECT_EQ(p.studioJunk()[0].origin, "This PC");

  // The same text again goes nowhere; A, B, A goes out as A, B, A.
  p.copy(text("hello there"));
  p.copy(text("second"));
  ASSERT_TRUE(p.waitArrived(2));
  p.copy(text("hello there"));
  ASSERT_TRUE(p.waitArrived(3));

  // A password manager's copy is neither kept nor sent.
  p.copy(text("hunter2", true));
  // A copy made by the app itself (the page's copy button) neither.
  p.studio.app->copyToClipboard("code-from-the-page");
  p.studio.app->onClipboardChanged();
  // This copy is a marker that must go out. Once it has arrived, the copies before it have had
  // their chance to be sent, and the short sleep catches a late one.
  p.copy(text("last"));
  ASSERT_TRUE(p.waitArrived(4));
  std::this_thread::sleep_for(200ms);
  // Seven clips were put on Studio's clipboard: "hello there" three times, then "second", the
  // concealed one, the page's code and "last". The repeat in a row, the concealed one and the
  // page's code drop out, which leaves 4.
  EXPECT_EQ(p.arrived(), 4u);
  for (const auto& j : p.studioJunk()) {
    EXPECT_NE(j.preview, "hunter2");
    EXPECT_NE(j.preview, "code-from-the-page");
  }
  for (const auto& j : p.deskJunk()) EXPECT_NE(j.preview, "hunter2");
}

TEST(ClipExchange, CopyingBackFromTheDrawerDoesNotEcho) {
  AppPair p;
  p.copy(text("ping"));
  ASSERT_TRUE(p.waitArrived(1));
  // Desk puts the received text on its own clipboard; its monitor must not send it back.
  const std::string id = p.deskJunk()[0].id;
  p.desk.call("goJunkCopy", json::array({id}));
  // This proves the text really reached Desk's clipboard; otherwise the echo check below would
  // have nothing to test.
  EXPECT_EQ(p.desk.platform->count("setClipboardText:ping"), 1u);
  p.desk.app->onClipboardChanged();
  // There is no event to wait for when nothing should happen, so the test gives an echo a fixed
  // time to show up.
  std::this_thread::sleep_for(300ms);
  for (const auto& c : p.studio.platform->calls()) EXPECT_FALSE(c.starts_with("notify:Clipboard"));
  EXPECT_EQ(p.deskJunk().size(), 1u) << "not kept twice either";
}

TEST(ClipExchange, SwitchesAndPausesHold) {
  struct Case {
    const char* name;
    std::function<void(AppPair&)> setup;
    // Keeping and sending are decided separately: most switches stop only the sending, and
    // Studio's own drawer still gets its entry.
    bool keptLocally;
  };
  const std::vector<Case> cases = {
      {"the device's switch is off",
       [](AppPair& p) { p.studio.app->setClipShare(p.desk.app->node().ID().toBase58(), false); },
       true},
      {"sharing is paused here", [](AppPair& p) { p.studio.app->setClipPaused(true); }, true},
      {"sharing is paused there", [](AppPair& p) { p.desk.app->setClipPaused(true); }, true},
      {"sending is off in the settings",
       [](AppPair& p) {
         // The settings are read, changed and written back whole, so the other fields keep their
         // values.
         auto s = p.studio.app->settings();
         s.shareOff = true;
         p.studio.app->setSettings(s);
       },
       true},
      {"keeping is off in the settings",
       [](AppPair& p) {
         auto s = p.studio.app->settings();
         s.captureOff = true;
         s.shareOff = true;
         p.studio.app->setSettings(s);
       },
       false},
      {"the node is paused", [](AppPair& p) { p.studio.app->togglePause(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case keeps one case's switches and drawer entries out of the next. The
    // setup runs once the pair is connected and sharing.
    AppPair p;
    c.setup(p);
    p.copy(text("quiet please"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(p.arrived(), 0u);
    EXPECT_TRUE(p.deskJunk().empty());
    EXPECT_EQ(p.studioJunk().size(), c.keptLocally ? 1u : 0u);
  }
}

TEST(ClipExchange, ImageArrivesWithAThumbnailAndTheSendIsBadged) {
  AppPair p;
  const auto png = testimages::png(testimages::gradient(300, 200));
  Clip image;
  image.png = std::string(png.begin(), png.end());
  p.copy(image);
  ASSERT_TRUE(p.waitArrived(1));
  EXPECT_EQ(p.desk.platform->count("notify:Clipboard from Studio|an image"), 1u);
  auto desk = p.deskJunk();
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk[0].kind, "image");
  EXPECT_TRUE(desk[0].thumb.starts_with("data:image/png;base64,"));
  // The sender's own copy carries the outcome of the send until the badge lingers out.
  EXPECT_TRUE(waitFor([&] { return p.studioJunk()[0].xfer == "sent"; }, 5s));
  // The same picture again is kept once and not sent again.
  p.copy(image);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.arrived(), 1u);
  EXPECT_EQ(p.studioJunk().size(), 1u);
}

TEST(ClipExchange, FilesAndFoldersTravelInlineAndAreUnpacked) {
  AppPair p;
  const std::string note = p.files.file("note.txt");
  writeFile(note, "a small note");
  writeFile(p.files.file("album/one.txt"), "1");
  writeFile(p.files.file("album/deep/two.txt"), std::string(10 << 10, 'x'));
  Clip files;
  // One clip with two paths must give one drawer entry, not two.
  files.files = {note, p.files.file("album")};
  p.copy(files);
  ASSERT_TRUE(p.waitArrived(1));
  // A folder travels as a zip and is announced under that name. Once unpacked on Desk it is listed
  // as "album" with its dir flag set.
  EXPECT_EQ(p.desk.platform->count("notify:Clipboard from Studio|note.txt, album.zip"), 1u);

  auto desk = p.deskJunk();
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk[0].kind, "files");
  const ojson detail = p.desk.app->junkDetail(desk[0].id);
  const std::string dir = detail["path"];
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("from-Studio-"));
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(p.desk.app->junk().dir()));
  ASSERT_EQ(detail["files"].size(), 2u);
  EXPECT_EQ(detail["files"][0]["name"], "note.txt");
  EXPECT_EQ(detail["files"][1]["name"], "album");
  EXPECT_EQ(detail["files"][1]["dir"], true);
  EXPECT_EQ(*core::readSmallFile(dir + "/note.txt"), "a small note");
  EXPECT_EQ(core::readSmallFile(dir + "/album/deep/two.txt")->size(), size_t{10} << 10);

  // Studio keeps copies of its own, not the originals.
  auto mine = p.studio.app->junkDetail(p.studioJunk()[0].id);
  const std::string kept = mine["path"];
  EXPECT_TRUE(fs::path(kept).filename().string().starts_with("local-"));
  EXPECT_EQ(*core::readSmallFile(kept + "/album/one.txt"), "1");
}

TEST(ClipExchange, LargeFilesGoAsShadowsThatArePulledOnDemand) {
  AppPair p;
  // Sparse: large on paper, cheap to make.
  const std::string big = p.files.file("big.bin");
  writeFile(big, "");
  // Truncating upwards sets the length without writing data: the inline limit plus 1 MiB (1048576
  // bytes), which is just enough over the limit to force a shadow.
  ASSERT_EQ(::truncate(big.c_str(), kClipInlineLimit + (1 << 20)), 0);
  Clip files;
  files.files = {big};
  p.copy(files);
  ASSERT_TRUE(p.waitArrived(1));
  auto desk = p.deskJunk();
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk[0].xfer, "shadow");
  // Copying it on Desk pulls it from Studio into the pulled folder.
  p.desk.call("goJunkCopy", json::array({desk[0].id}));
  // Any badge other than "sending" ends the wait, including one for a failed pull. The empty
  // ShadowID and the size on disk are what show success.
  ASSERT_TRUE(waitFor([&] { return p.deskJunk()[0].xfer != "sending"; }, 30s));
  auto item = p.desk.app->junk().Get(desk[0].id);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->ShadowID.empty());
  const std::string pulled = core::joinPath(item->Path, item->Names.at(0));
  EXPECT_NE(pulled.find("/pylon-received/pulled/"), std::string::npos) << pulled;
  struct stat st {};
  ASSERT_EQ(::stat(pulled.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kClipInlineLimit + (1 << 20));
}

TEST(ClipExchange, ThePollLoopSendsOnlyWhatIsCopiedAfterADeviceCame) {
  AppPair p;
  // Already on the clipboard before the loop started watching: not sent.
  p.studio.platform->setClip(text("there before"));
  p.studio.app->startLoops();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(p.arrived(), 0u);
  p.studio.platform->setClip(text("typed while connected"));
  // Nobody calls onClipboardChanged here, so an arrival means the loop noticed the change by
  // itself.
  ASSERT_TRUE(p.waitArrived(1));
  EXPECT_EQ(
      p.desk.platform->count("notify:Clipboard from Studio|\u201ctyped while connected\u201d"), 1u);
}

TEST(ClipFiles, ReceivedNamesStayInsideTheirFolder) {
  TempDir t;
  const std::string dir = t.file("from-x-1");
  std::vector<core::ClipFile> entries(4);
  entries[0].name = "../../escape.txt";
  entries[0].data = {'e'};
  entries[1].name = "..";
  entries[1].data = {'d'};
  entries[2].name = "pics.zip";  // a folder entry that is no archive
  entries[2].isDir = true;
  entries[2].data = {'n', 'o'};
  // This entry has no data, yet it must still be saved under its name.
  entries[3].name = "fine.txt";
  auto names = saveReceivedFiles(entries, dir);
  ASSERT_TRUE(names) << names.error().message();
  // The first name is cut down to its last component, ".." leaves no usable name, and the false
  // archive can't be unpacked. The two skipped entries don't fail the whole save.
  EXPECT_EQ(*names, (std::vector<std::string>{"escape.txt", "fine.txt"}));
  EXPECT_FALSE(fs::exists(t.file("escape.txt")));
  // Slash, backslash, colon and newline each become a hyphen, giving "a-b-c-d-". The hyphen before
  // the suffix then makes the double one in "--7".
  EXPECT_EQ(receivedDirName("a/b\\c:d\n", "7"), "from-a-b-c-d--7");

  // With ".." as the only entry nothing can be saved, so the result is an error instead of an
  // empty list.
  auto none = saveReceivedFiles({entries[1]}, t.file("from-y-2"));
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(t.file("from-y-2"))) << "an empty folder is not left behind";
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(ClipExchange, DemoModeMasksWhatArrives) {
  core::setDemoMode(true);
  // Demo mode is global, so the guard turns it off even when an ASSERT returns early. It is
  // declared before the rig and so destroyed after it, which keeps the mode on for the rig's whole
  // life.
  struct Off {
    ~Off() { core::setDemoMode(false); }
  } off;
  AppRig rig({}, testsupport::loopbackNodeOptions(), [](AppOptions& o) { o.demo = true; });
  core::ClipboardItem item;
  item.kind = "files";
  item.from = "Jane's Laptop";
  item.files.resize(1);
  item.files[0].name = "salary.xlsx";
  item.files[0].data = {'x'};
  // The item is handed straight to the app, so no second node is needed.
  rig.app->onReceiveClip(item);
  // Neither the sender nor the file name may appear in the notification, the shown path or the
  // activity text.
  EXPECT_EQ(rig.platform->count("notify:OV Pylon|Something arrived. Open the Pylon to see it."),
            1u);
  const auto junk = rig.app->junk().Snapshot();
  ASSERT_EQ(junk.size(), 1u);
  const std::string shown = rig.app->junkDetail(junk[0].id)["path"];
  EXPECT_TRUE(shown.starts_with("/Users/demo/")) << shown;
  EXPECT_EQ(rig.app->activity().recentEvents().front().text, "Received a file");
}

}  // namespace
}  // namespace app
