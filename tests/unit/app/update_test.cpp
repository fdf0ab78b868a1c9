// The app's update state, feed checks, notices and installations, with the feed, the
// helper and the quit replaced: nothing here reaches the network or starts a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "core/base/build_settings.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/app/release_archive.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::updatesig::File;
using core::updatesig::Manifest;
using testsupport::TempDir;
using testsupport::waitFor;

// Stands in for the app's web page: it keeps the scripts it is handed instead of running them, so
// a test can read back what the user would have been shown. The lock is needed because the app may
// push a script from a background thread while waitFor polls toasts().
class ScriptPage : public Page {
 public:
  void evalJS(std::string script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  // Picks the toast calls out of the recorded scripts, oldest first. It cuts off the prefix and
  // the one closing parenthesis and parses what is left as a JSON string, so a script of
  // window.ovToast && window.ovToast("Hi") yields Hi. Anything after that parenthesis, even a
  // semicolon, would make the parse throw.
  std::vector<std::string> toasts() const {
    static constexpr std::string_view kPrefix = "window.ovToast && window.ovToast(";
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : scripts_) {
      if (s.starts_with(kPrefix)) {
        out.push_back(
            nlohmann::json::parse(s.substr(kPrefix.size(), s.size() - kPrefix.size() - 1)));
      }
    }
    return out;
  }

 private:
  // Mutable so that the const toasts() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

using FetchResult = p2p::Result<Manifest>;

// A started App on temporary directories, with its outside effects replaced by lambdas that record
// into this object. Those lambdas capture this, so the rig must stay in place and outlive the app.
// Members are initialised in the order written: prefix has to come before tree, which is built
// from it.
struct UpdateRig {
  TempDir real, tmp, prefix;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<ScriptPage> page = std::make_shared<ScriptPage>();
  // Held by the lambdas and helpers around next and helpers; the two counters are atomic and need
  // no lock.
  std::mutex mu;
  // What the next fetch returns; a fetch that runs before feed() is called gets this default
  // manifest.
  FetchResult next = Manifest{};
  std::atomic<int> fetches{0};
  std::vector<HelperLaunch> helpers;
  std::atomic<int> quits{0};
  std::string tree = prefix.file("lib/ov-pylon");
  std::unique_ptr<App> app;
  Bindings bindings;

  // With loose set, the executable sits directly in the prefix and not in the bin folder of the
  // installed tree. With checkAtStart set, the app may already be fetching when the constructor
  // returns.
  explicit UpdateRig(bool loose = false, bool checkAtStart = false) {
    fs::create_directories(fs::path(tree) / "bin");
    fs::create_directories(fs::path(tree) / "share/ov-pylon");
    // The installed tree claims the version of the running build.
    std::ofstream(fs::path(tree) / kTreeVersionFile) << core::build::kAppVersion << "\n";
    auto node = core::Node::NewNode(real.path(), testsupport::loopbackNodeOptions());
    // The ASSERT macros can't be used in a constructor, so a failed setup throws, which gtest
    // reports as a failed test.
    if (!node) throw std::runtime_error(node.error().message());
    AppOptions o;
    o.realStateDir = o.stateDir = real.path();
    o.platform = platform;
    // No test here expects the app to exit this way, so getting here ends the whole test run at
    // once.
    o.exit = [](int) { std::abort(); };
    o.relaunch = [] { return p2p::Status(); };
    o.reconnectPinned = [] {};
    o.mainAppLegalRecord = real.file("main-app-legal.json");
    // Answers from next under the lock and counts the call, so a test can wait for a number of
    // fetches as well as for their effect.
    o.fetchLatest = [this](const core::Context&, const fs::path& dir) -> FetchResult {
      EXPECT_EQ(dir.string(), real.path());
      ++fetches;
      std::lock_guard lock(mu);
      return next;
    };
    o.checkUpdateAtStart = checkAtStart;
    // Only the public half of the test signing key is accepted, so an archive signed with any
    // other key is refused.
    o.updateKeys = std::vector{testarchive::publicOf(testarchive::signingKey())};
    o.executable = loose ? prefix.file("ov-pylon") : tree + "/bin/ov-pylon";
    o.updateTmpDir = tmp.path();
    // Records the launch and reports success, so the app goes on to its quit as if a helper were
    // running.
    o.startHelper = [this](const HelperLaunch& l) {
      std::lock_guard lock(mu);
      helpers.push_back(l);
      return p2p::Status();
    };
    o.updateQuit = [this] { ++quits; };
    // Short, so that tests waiting for quits to rise don't wait long.
    o.updateQuitDelay = 10ms;
    app = std::make_unique<App>(std::move(o), std::move(*node), appState{});
    app->attachPage(page);
    if (auto s = app->start(appState{}); !s) throw std::runtime_error(s.error().message());
    bindAll(*app, bindings);
  }
  // Destroys the app before any other member goes. Left to the default order, bindings would be
  // destroyed first, as it is declared after app.
  ~UpdateRig() { app.reset(); }

  // Sets the answer for fetches from now on; one that has already returned keeps its old answer.
  void feed(FetchResult r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
  size_t helperCount() {
    std::lock_guard lock(mu);
    return helpers.size();
  }
  // A signed archive of `version` in `dir`; returns its path.
  static std::string archive(const std::string& dir, const std::string& version,
                             bool signedByUs = true) {
    // The name carries the version and this build's architecture, so two calls with the same
    // directory and version give the same path.
    const std::string path = dir + "/" + releaseArchiveName(version, core::build::kArch);
    testarchive::writeTarGz(path, testarchive::releaseTree(version));
    if (signedByUs) testarchive::sign(path);
    return path;
  }
};

// The blanks around the notes are deliberate: the checks expect plain "fixes", which shows that
// the app trims them.
Manifest manifest(std::string version, std::vector<File> files = {}) {
  Manifest m;
  m.version = std::move(version);
  m.notes = "  fixes \n";
  m.files = std::move(files);
  return m;
}

File download(std::string platform, std::string arch, std::string name, std::string url) {
  File f;
  f.file = std::move(name);
  f.platform = std::move(platform);
  f.arch = std::move(arch);
  f.kind = "gui";
  f.url = std::move(url);
  return f;
}

// Runs each feed answer twice, once as a background check and once as a check the user asked for.
// State and log must come out the same both times; only the notification differs.
TEST(Update, CheckOutcomesSetTheStateAndTellTheUserWhoAsked) {
  const std::string arch(core::build::kArch);
  const std::string page(core::build::kDownloadPage);
  struct Case {
    const char* name;
    FetchResult result;
    bool available;
    std::string url;
    std::string notice;  // what the user who asked is told, if anything
  };
  const Case cases[] = {
      {"network error", p2p::fail(p2p::ErrorKind::kUnavailable, "no route"), false, "",
       "Couldn't check for updates right now."},
      {"refused", p2p::fail(core::updatesig::refusal("update information is not signed")), false,
       "", "The update information couldn't be verified, so nothing was offered. Try again later."},
      {"same version", manifest("4.20.57"), false, "", "You're on the latest version (4.20.57)."},
      {"no version", manifest(""), false, "", "You're on the latest version (4.20.57)."},
      {"newer, file for this machine",
       manifest("4.21", {download("linux", "zz", "a.tar.gz", "https://x/zz"),
                         download("linux", arch, "b.deb", "https://x/deb"),
                         download("linux", "universal", "u.tar.gz", "https://x/universal"),
                         download("linux", arch, "c.tar.gz", "https://x/mine")}),
       true, "https://x/mine", ""},
      {"newer, universal file",
       manifest("4.21", {download("linux", "universal", "u.tar.gz", "https://x/universal")}), true,
       "https://x/universal", ""},
      {"newer, no file for linux",
       manifest("4.21", {download("macos", arch, "m.dmg", "https://x/mac")}), true, page, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool asked : {false, true}) {
      // A new rig for each pass, so notifications and state from the pass before can't be counted
      // again.
      UpdateRig rig;
      testsupport::LogCapture log;
      rig.feed(c.result);
      rig.app->checkForUpdate(asked);
      const uiUpdate u = rig.app->updateState();
      EXPECT_EQ(u.available, c.available);
      EXPECT_EQ(u.url, c.url);
      if (c.available) {
        EXPECT_EQ(u.latest, "4.21");
        EXPECT_EQ(u.notes, "fixes");
        EXPECT_EQ(u.source, "self");
      }
      // A background check stays silent even when it fails, and a found update is not announced
      // this way even to a user who asked.
      const size_t told = rig.platform->count("notify:OV Pylon|" + c.notice);
      EXPECT_EQ(told, asked && !c.notice.empty() ? 1u : 0u);
      // A failed check is logged once whoever started it, with the version the app stays on.
      if (!c.result) {
        EXPECT_EQ(log.matching("update: check failed — ").size(), 1u);
        EXPECT_EQ(log.matching("(staying on 4.20.57)").size(), 1u);
      }
    }
  }
}

// Follows one update state through notices from the paired app (source "mac") and feed checks
// (source "self"), so the order of the steps matters.
TEST(Update, PairedAppsNoticeSurvivesAFeedThatKnowsNothingNewer) {
  UpdateRig rig;
  // This notice offers 4.20.57, the version already running, so it must not count as an update.
  rig.app->onUpdateNotice("4.20.57", "4.20.50", "same", "https://elsewhere");
  rig.app->onUpdateNotice("", "", "", "");
  EXPECT_FALSE(rig.app->updateState().available);

  // The notes are trimmed, but the address in the notice is not used: the state points to the
  // built-in download page.
  rig.app->onUpdateNotice("4.22", "4.20.57", " big one ", "https://elsewhere/not-used");
  uiUpdate u = rig.app->updateState();
  EXPECT_TRUE(u.available);
  EXPECT_EQ(u.source, "mac");
  EXPECT_EQ(u.notes, "big one");
  EXPECT_EQ(u.url, core::build::kDownloadPage);

  // A feed that only knows the running version must not wipe out the notice for 4.22.
  rig.feed(manifest("4.20.57"));
  rig.app->checkForUpdate(false);
  EXPECT_EQ(rig.app->updateState().source, "mac");

  // Once the feed has something newer than the running version, its answer replaces the notice,
  // even though 4.21 is below the 4.22 announced there. The manifest lists no files, hence the
  // download page.
  rig.feed(manifest("4.21"));
  rig.app->checkForUpdate(true);
  u = rig.app->updateState();
  EXPECT_EQ(u.source, "self");
  EXPECT_EQ(u.latest, "4.21");
  EXPECT_EQ(u.url, core::build::kDownloadPage);
}

TEST(Update, LaunchCheckAndTheCheckBindingRunInTheBackground) {
  UpdateRig rig(/*loose=*/false, /*checkAtStart=*/true);
  rig.feed(manifest("4.21"));
  // The launch check may have fetched before feed() set 4.21, so only its count is tested; the
  // update itself is expected after the second fetch.
  EXPECT_TRUE(waitFor([&] { return rig.fetches.load() == 1; }));
  auto r = rig.bindings.call("goCheckUpdate", nlohmann::json::array());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->contains("update"));  // a snapshot, at once
  EXPECT_TRUE(waitFor([&] { return rig.fetches.load() == 2; }));
  EXPECT_TRUE(waitFor([&] { return rig.app->updateState().available; }));
}

TEST(Update, PickedArchiveIsCheckedThenHandedOverAndTheAppQuits) {
  UpdateRig rig;
  TempDir downloads;
  // Picks a file through the binding, then waits for a total number of toasts. The total runs over
  // the whole test: 0 after the cancelled pick, 2 after the refusal, 4 after the installation.
  auto pickAndWait = [&](std::optional<std::string> path, size_t toasts) {
    rig.platform->setPickedFile(path);
    ASSERT_TRUE(rig.bindings.call("goUpdateFromDMG", nlohmann::json::array()).has_value());
    EXPECT_TRUE(waitFor([&] { return rig.page->toasts().size() >= toasts; }));
  };

  pickAndWait(std::nullopt, 0);
  // Waiting for zero toasts succeeds at once, so the wait is on the picker call instead.
  EXPECT_TRUE(waitFor([&] { return rig.platform->count("pickFile:*.tar.gz") == 1; }));
  EXPECT_TRUE(rig.page->toasts().empty());

  testsupport::LogCapture log;
  const std::string unsignedOne = UpdateRig::archive(downloads.path(), "4.21.0", false);
  pickAndWait(unsignedOne, 2);
  EXPECT_EQ(rig.page->toasts(),
            (std::vector<std::string>{"Checking the update…",
                                      "Update failed: that archive isn't a genuine OV Pylon from "
                                      "Orvella, so it wasn't installed"}));
  EXPECT_EQ(log.matching("update: REFUSED archive " + fs::path(unsignedOne).filename().string() +
                         " — update refused: the release archive is not signed (staying on "
                         "4.20.57)")
                .size(),
            1u);

  // Same directory and version, so the signed archive lands on the path of the one just refused.
  const std::string good = UpdateRig::archive(downloads.path(), "4.21.0");
  pickAndWait(good, 4);
  EXPECT_EQ(rig.page->toasts().back(), "Installing update — the Pylon will relaunch…");
  // Read without waiting: the test counts on the helper having been started before the last toast
  // is shown.
  ASSERT_EQ(rig.helperCount(), 1u);
  const HelperLaunch l = rig.helpers[0];
  EXPECT_EQ(l.dest, rig.tree);
  // The helper gets an unpacked tree with the new version, inside a verify folder under the
  // temporary directory, and the installed tree as its destination.
  EXPECT_EQ(treeVersion(l.source), "4.21.0");
  EXPECT_TRUE(l.source.starts_with(rig.tmp.path() + "/" + std::string(kVerifyDirPrefix)));
  EXPECT_EQ(l.tmpDir, rig.tmp.path());
  EXPECT_FALSE(l.socket.empty());
  EXPECT_TRUE(waitFor([&] { return rig.quits.load() == 1; }));
}

// The archive is newer and properly signed, so the place of the executable is the only reason left
// to refuse it, both when picked and when found on a volume.
TEST(Update, LooseBinaryNeverInstalls) {
  UpdateRig rig(/*loose=*/true);
  TempDir vol;
  const std::string good = UpdateRig::archive(vol.path(), "4.21.0");
  auto st = rig.app->updateFromArchive(good);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "updating needs the Pylon to run from its installed place (not a loose binary)");
  rig.app->handleVolumeMount(vol.path());
  EXPECT_EQ(rig.helperCount(), 0u);
  EXPECT_FALSE(rig.app->updateFromArchive(vol.file("missing.tar.gz")).has_value());
  // Refusing must leave nothing unpacked behind.
  EXPECT_TRUE(fs::is_empty(rig.tmp.path()));
}

TEST(Update, MountedVolumeInstallsOnlyANewerSignedArchive) {
  struct Case {
    const char* name;
    std::function<void(const std::string& vol)> fill;
    const char* folder = "";  // the volume's own folder name, when it matters
    bool installs = false;
    bool refusalLogged = false;
  };
  // Only an archive that is not properly signed is logged as refused. The same version, an older
  // one, or two candidates at once are passed over without that line. In the unpacking folder case
  // the folder's name alone makes the difference: the same archive installs from a folder named
  // USB.
  const Case cases[] = {
      {"newer and signed", [](auto& v) { UpdateRig::archive(v, "4.21.0"); }, "", true},
      {"same version", [](auto& v) { UpdateRig::archive(v, "4.20.57"); }},
      {"older", [](auto& v) { UpdateRig::archive(v, "4.19.9"); }},
      {"unsigned", [](auto& v) { UpdateRig::archive(v, "4.21.0", false); }, "", false, true},
      {"signed by another key",
       [](auto& v) {
         const std::string a = UpdateRig::archive(v, "4.21.0", false);
         // A real signature, but by a key that is not in updateKeys.
         testarchive::sign(a, testsupport::keyFromSeedByte(9));
       },
       "", false, true},
      {"two candidates",
       [](auto& v) {
         UpdateRig::archive(v, "4.21.0");
         UpdateRig::archive(v, "4.22.0");
       }},
      {"our own unpacking folder", [](auto& v) { UpdateRig::archive(v, "4.21.0"); },
       "ovpylon-verify-abc123"},
      {"nothing of ours", [](auto& v) { std::ofstream(v + "/photo.jpg") << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    testsupport::LogCapture log;
    TempDir media;
    const std::string vol = media.file(*c.folder ? c.folder : "USB");
    fs::create_directory(vol);
    c.fill(vol);
    rig.app->handleVolumeMount(vol);
    // Checked straight after the call: handleVolumeMount() starts the helper before it returns.
    EXPECT_EQ(rig.helperCount(), c.installs ? 1u : 0u);
    EXPECT_EQ(log.matching("update: REFUSED mounted ").size(), c.refusalLogged ? 1u : 0u);
    if (!c.installs) {
      EXPECT_TRUE(fs::is_empty(rig.tmp.path()));
      continue;
    }
    // Waiting for the quit first means the second mount comes after the whole hand-over, and it
    // must still start no second helper.
    EXPECT_TRUE(waitFor([&] { return rig.quits.load() == 1; }));
    // One hand-over only: later mounts do nothing.
    rig.app->handleVolumeMount(vol);
    EXPECT_EQ(rig.helperCount(), 1u);
  }
}

TEST(Update, MountSignalReachesTheInstaller) {
  UpdateRig rig;
  TempDir vol;
  UpdateRig::archive(vol.path(), "4.21.0");
  // Comes in as the platform's own callback, so unlike the direct calls above the helper has to be
  // waited for.
  rig.platform->callbacks().volumeMounted(vol.path());
  EXPECT_TRUE(waitFor([&] { return rig.helperCount() == 1; }));
}

}  // namespace
}  // namespace app
