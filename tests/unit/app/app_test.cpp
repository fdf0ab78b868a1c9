// The app driven through its bindings, as the page drives it: a real node on loopback, the
// fake platform, a page that records what it was sent.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/bindings.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "core/base/statefile.hpp"
#include "core/demo/demo_masks.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_images.hpp"
#include "tests/unit/app/app_rig.hpp"

namespace app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::TestNode;
using testsupport::waitFor;

// A new state folder gives empty arrays, not missing keys, for the lists, while "pending" and
// "demo" are left out altogether when they do not apply.
TEST(App, FreshStateAsksForAFolder) {
  AppRig rig;
  ojson s = rig.call("goGetState");
  EXPECT_EQ(s["status"]["word"], "Set up");
  EXPECT_EQ(s["status"]["tone"], "warn");
  for (const char* key : {"folders", "devices", "junk", "events"}) {
    EXPECT_TRUE(s[key].is_array() && s[key].empty()) << key;
  }
  EXPECT_FALSE(s.contains("pending"));
  EXPECT_FALSE(s.contains("demo"));
  // Twelve symbols in three groups of four, plus two dashes.
  EXPECT_EQ(s["code"].get<std::string>().size(), 14u);
  EXPECT_EQ(s["version"], "4.20.57");
  EXPECT_EQ(s["autoDisconnect"], 0);
  EXPECT_EQ(s["clipState"], "off");
  // Keys in the page's order.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // Compares the whole list, so an added, missing or moved key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"connect", "code", "version", "status", "folders",
                                            "devices", "activity", "junk", "startup", "settings",
                                            "autoDisconnect", "update", "events", "historyStart",
                                            "clipPaused", "clipState"}));
}

TEST(App, BindingsRejectWrongArguments) {
  AppRig rig;
  // One argument is missing here, and the next call passes a string where a bool belongs.
  EXPECT_TRUE(rig.call("goSetFolderRW", json::array({"id"})).contains("error"));
  EXPECT_TRUE(rig.call("goOpenPairing", json::array({"yes"})).contains("error"));
  EXPECT_TRUE(rig.call("goNoSuchThing").contains("error"));
  // An ID that matches nothing is not an error.
  EXPECT_EQ(rig.call("goForget", json::array({"nobody"}))["status"]["word"], "Set up");
  // A fractional time is accepted, and a range that ends before it starts gives an empty result.
  // An error object would not be empty, so this also rules out an error.
  EXPECT_TRUE(rig.call("goActivityHistory", json::array({"all", 200.9, 100})).empty());
}

TEST(App, FoldersAddSwitchAndRemove) {
  AppRig rig;
  TempDir share;
  rig.platform->setPickedFolder(share.path() + "/");
  // Returns at once; the folder arrives with a later push.
  rig.call("goAddFolder", json::array({true}));
  // The picker's result is handled after the binding has returned, so the test has to poll the
  // pushed snapshots. last() gives null as long as nothing was pushed.
  ASSERT_TRUE(waitFor([&] {
    auto s = rig.page->last("ovOnState");
    return !s.is_null() && s["folders"].size() == 1;
  }));
  json f = rig.page->last("ovOnState")["folders"][0];
  EXPECT_EQ(f["path"], share.path() + "/");
  EXPECT_EQ(f["rw"], true);
  EXPECT_EQ(f["id"].get<std::string>().size(), 12u);
  // The node serves it under the same name; the state file has it.
  ASSERT_EQ(rig.app->sharesFromModel().size(), 1u);
  // Reads the file back from disk: the change is saved as part of adding, without waiting for a
  // quit.
  EXPECT_EQ(loadState(rig.real.path()).folders.at(0).rw, true);

  // The same path again changes nothing; another folder of the same name is numbered.
  rig.app->addFolderPath(share.path() + "/", false);
  EXPECT_EQ(rig.app->folders().size(), 1u);
  ojson s = rig.call("goSetFolderRW", json::array({f["id"], false}));
  EXPECT_EQ(s["folders"][0]["rw"], false);
  EXPECT_EQ(loadState(rig.real.path()).folders.at(0).rw, false);
  s = rig.call("goRemoveFolder", json::array({f["id"]}));
  EXPECT_TRUE(s["folders"].empty());
  EXPECT_EQ(s["status"]["word"], "Set up");

  // A cancelled picker changes nothing.
  rig.platform->setPickedFolder(std::nullopt);
  rig.app->addFolder(false);
  EXPECT_TRUE(rig.app->folders().empty());
}

TEST(App, HeldInternetPairingShowsItsCodeUntilConfirmed) {
  core::NodeOptions no = testsupport::loopbackNodeOptions();
  // Both nodes are on loopback, which would pass for local. Saying "not over LAN" makes the app
  // treat the pairing as one from the internet and hold it for confirmation.
  no.overLANOverride = [](const p2p::PeerId&) { return false; };
  AppRig rig({}, no);
  TestNode mainApp(testsupport::loopbackNodeOptions(), "orvella");
  ojson s = rig.call("goOpenPairing", json::array({true}));
  EXPECT_EQ(s["status"]["word"], "Waiting");
  ASSERT_TRUE(testsupport::connectNodes(*mainApp, rig.app->node()));
  auto [ctx, cancel] = core::Context::background().withTimeout(10s);
  // Succeeds on the other side although the app still holds the request. The device only appears
  // in the app's list after goConfirmPair below.
  ASSERT_TRUE(mainApp->Pair(ctx, rig.app->node().ID(), rig.app->code()));
  cancel();

  ASSERT_TRUE(waitFor([&] { return rig.call("goGetState").contains("pending"); }));
  ojson pending = rig.call("goGetState")["pending"][0];
  EXPECT_EQ(pending["id"], mainApp->ID().toBase58());
  // Each side works out the code from its own view of the other, and the user compares the two, so
  // they must be equal.
  EXPECT_EQ(pending["confirm"], mainApp->ConfirmationCode(rig.app->node().ID()));

  s = rig.call("goConfirmPair", json::array({pending["id"]}));
  EXPECT_FALSE(s.contains("pending"));
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["id"], mainApp->ID().toBase58());
  EXPECT_EQ(s["devices"][0]["connected"], true);
  EXPECT_EQ(s["status"]["word"], "Connected");
  EXPECT_EQ(s["status"]["summary"], "Sharing 0 folders with test-host.");
  // A later connection of the paired device is logged and pushed to the page.
  ASSERT_TRUE(mainApp->Disconnect(rig.app->node().ID()));
  // The app has to notice the loss before the reconnect. Otherwise it would see the device
  // connected both times and have no change to log.
  ASSERT_TRUE(waitFor([&] { return !rig.app->active(); }));
  ASSERT_TRUE(testsupport::connectNodes(*mainApp, rig.app->node()));
  ASSERT_TRUE(waitFor([&] {
    auto st = rig.page->last("ovOnState");
    return !st.is_null() && !st["events"].empty() && st["events"][0]["kind"] == "connected";
  }));
  EXPECT_EQ(rig.page->last("ovOnState")["events"][0]["name"], "test-host");
}

TEST(App, ClipPauseLogsOnlyRealChangesButAlwaysPushes) {
  AppRig rig;
  // Starting the app may already have pushed snapshots, so pushes are counted from here.
  const size_t pushes = rig.page->count("ovOnState");
  // Sharing is not paused yet, so this changes nothing: no event is logged, but the page still
  // gets one push.
  ojson s = rig.call("goSetClipPaused", json::array({false}));
  EXPECT_TRUE(s["events"].empty());
  EXPECT_EQ(rig.page->count("ovOnState"), pushes + 1);
  s = rig.call("goSetClipPaused", json::array({true}));
  EXPECT_EQ(s["clipState"], "paused");
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["kind"], "paused");
  EXPECT_TRUE(loadState(rig.real.path()).clipPaused);
}

TEST(App, StoredCodeIsReusedOnlyWhenItHasTwelveSymbols) {
  struct Case {
    std::string stored;
    bool newDemoSession;
    bool kept;
  };
  // Case and the kind of separator do not matter, and a kept code stays exactly as stored. The
  // second and third codes have 11 and 13 symbols, so they are replaced. The last is valid, but a
  // new demo session always gets a fresh code.
  for (const auto& c : std::vector<Case>{{"abcd efgh-jkmn", false, true},
                                         {"ABCD-EFGH-JKM", false, false},
                                         {"ABCD-EFGH-JKMNP", false, false},
                                         {"ABCD-EFGH-JKMN", true, false}}) {
    appState st;
    st.code = c.stored;
    AppRig rig(st, testsupport::loopbackNodeOptions(),
               [&](AppOptions& o) { o.newDemoSession = c.newDemoSession; });
    if (c.kept) {
      EXPECT_EQ(rig.app->code(), c.stored);
    } else {
      EXPECT_NE(rig.app->code(), c.stored);
      EXPECT_EQ(rig.app->code().size(), 14u);
    }
  }
}

TEST(App, QuitWritesFilesAndDoesNotWaitForABlockedClose) {
  // Shared with the closing thread, which outlives the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Closing the node blocks until the test lets go, which stands for a network shutdown that
  // hangs.
  AppRig rig({}, testsupport::loopbackNodeOptions(), [&](AppOptions& o) {
    o.closeNode = [release] {
      while (!*release) std::this_thread::sleep_for(10ms);
    };
  });
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  try {
    // The exit hook throws, so quitNow() leaves through the catch below and the status it would
    // have exited with can be read there.
    rig.app->quitNow();
  } catch (const Exited& e) {
    status = e.status;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  *release = true;
  EXPECT_EQ(status, 0);
  // The close was still blocked when this time was taken, so the quit cannot have waited for it to
  // finish.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(loadState(rig.real.path()).version, 1);
  std::ifstream activity(rig.real.file("activity.json"));
  EXPECT_TRUE(activity.good());
  // The closeNode given above only waits and closes nothing, so the real node is closed here.
  rig.app->node().Close();
}

TEST(App, LegalInfoAndWithdrawalThatQuits) {
  AppRig rig;
  // Accepted first, so that there is a record for the withdrawal further down to change.
  ASSERT_TRUE(core::legal::Accept(rig.app->legalPlace(), "4.20.57"));
  ojson info = rig.call("goLegalInfo");
  EXPECT_EQ(info["accepted"], true);
  EXPECT_EQ(info["basis"], "pylon");
  EXPECT_EQ(info["docs"].size(), 4u);
  EXPECT_TRUE(rig.call("goLegalText", json::array({"TERMS-OF-SERVICE"})).is_string());
  EXPECT_EQ(rig.call("goLegalOpen", json::array({"nope"}))["error"], "unknown document");
  ASSERT_TRUE(rig.call("goLegalOpen", json::array({"DISCLAIMER"})).is_null());
  EXPECT_EQ(rig.platform->calls().back(), "openURL:https://orvella.app/legal/disclaimer");

  // A withdrawal that cannot be saved keeps the app running and says so.
  const std::string record = rig.real.file("legal-acceptance.json");
  std::filesystem::rename(record, record + ".kept");
  // A directory in the place of the record makes writing the file fail. The real record is moved
  // aside and put back afterwards, so the second withdrawal starts from the accepted state.
  std::filesystem::create_directory(record);
  // This call must return normally. Quitting here would throw Exited out of the test.
  EXPECT_EQ(rig.call("goLegalWithdraw")["error"],
            "Couldn't save that on this computer. Please try again.");
  std::filesystem::remove(record);
  std::filesystem::rename(record + ".kept", record);

  int status = -1;
  try {
    // Once the withdrawal is saved the app quits, and Exited comes out through the binding.
    rig.call("goLegalWithdraw");
  } catch (const Exited& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 0);
  const core::legal::State after = core::legal::Status(rig.app->legalPlace());
  EXPECT_FALSE(after.accepted);
  EXPECT_EQ(after.reason, "withdrawn");
  EXPECT_EQ(loadState(rig.real.path()).version, 1);  // quit saved the state
  rig.app->node().Close();
}

TEST(App, FailedRestartKeepsServingSurfaceRequests) {
  TempDir tmp;
  testsupport::LogCapture log;
  AppRig rig({}, testsupport::loopbackNodeOptions(), [](AppOptions& o) {
    o.relaunch = [] {
      return p2p::Status(p2p::fail(p2p::ErrorKind::kNotFound, "cannot find executable path"));
    };
  });
  auto instance = std::make_shared<SingleInstance>(tmp.path());
  ASSERT_TRUE(instance->acquire());
  // The app now answers other copies through this instance. A restart that fails must leave it
  // held and listening, which the second instance below checks.
  rig.app->attachInstance(instance);
  rig.call("goRestart");
  EXPECT_EQ(
      log.matching(
             "restart: couldn't start a new copy — cannot find executable path (staying open)")
          .size(),
      1u);
  SingleInstance second(tmp.path());
  // The first copy still holds the folder, so this one is refused, and its attempt makes the
  // running app bring its window to the front.
  EXPECT_FALSE(second.acquire());
  EXPECT_TRUE(waitFor([&] { return rig.platform->count("surfaceFront") == 1; }));
  EXPECT_EQ(rig.call("goGetState")["status"]["word"], "Set up");
}

TEST(App, SleepWritesTheActivityAndWakeMakesOneReconnectPass) {
  AppRig rig;
  // Every idle loop wakes, not only the first to see the nudge.
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // The value of energySeen() is taken on the test's thread before the waiter starts. A nudge
    // that comes before the waiter reaches idleWait() is then still noticed, and the wait does not
    // run its full 30 seconds.
    waiters.emplace_back([&, seen = rig.app->energySeen()]() mutable {
      rig.app->idleWait(30s, seen);
      ++woke;
    });
  }
  // Gives the log an unsaved event, which has to be in the file once willSleep has been handled.
  rig.app->logTransfer("sent", "", "Studio", "Sent a note", "text", 0);
  rig.platform->callbacks().willSleep();
  EXPECT_TRUE(waitFor([&] { return woke.load() == 3; }));
  for (auto& w : waiters) w.join();
  EXPECT_FALSE(rig.app->active());
  // What a sleep could lose is on disk before the desktop lets the machine sleep.
  std::ifstream activity(rig.real.file("activity.json"));
  std::string text((std::istreambuf_iterator<char>(activity)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Sent a note"), std::string::npos);
  rig.platform->callbacks().didWake();
  EXPECT_TRUE(waitFor([&] { return rig.reconnects.load() == 1; }));
  // Leaves time for an unwanted second pass to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.reconnects.load(), 1);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(App, DemoSwitchWritesTheMarkerAndRestartsOrSaysWhyNot) {
  // Shared by both blocks: the first ends with one relaunch, so the second proves that it made
  // none by finding the count still at 1.
  std::atomic<int> relaunches{0};
  {
    AppRig rig({}, testsupport::loopbackNodeOptions(), [&](AppOptions& o) {
      o.relaunch = [&] {
        ++relaunches;
        return p2p::Status();
      };
    });
    rig.call("goSetDemoMode", json::array({false}));  // already off: nothing happens
    EXPECT_EQ(relaunches.load(), 0);
    // A successful restart ends this copy through the exit hook, so Exited may come out of the
    // call.
    try {
      rig.call("goSetDemoMode", json::array({true}));
    } catch (const Exited& e) {
      EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(relaunches.load(), 1);
    // The marker file has to be there for the new copy, since it outlives this process.
    EXPECT_TRUE(std::ifstream(rig.real.file("demo-mode.enabled")).good());
  }
  {
    // Leaving demo mode: the code on screen stops working before the restart.
    TempDir demoReal;
    AppRig rig({}, testsupport::loopbackNodeOptions(), [&](AppOptions& o) {
      o.demo = true;
      o.realStateDir = demoReal.file("missing/under/a/file");
      o.relaunch = [&] {
        ++relaunches;
        return p2p::Status();
      };
    });
    // Makes "missing" a regular file. The realStateDir given above lies beneath it, so changing
    // the marker there has to fail.
    ASSERT_TRUE(core::writeFileAtomic(demoReal.file("missing"), "x"));
    // Opened so that the test can see it close: even when leaving demo mode fails, the old code
    // and the open window are gone.
    rig.app->node().OpenForPairing();
    const std::string before = rig.app->code();
    rig.call("goSetDemoMode", json::array({false}));
    EXPECT_NE(rig.app->code(), before);
    EXPECT_FALSE(rig.app->node().PairingOpen());
    // The marker could not be removed from a folder that cannot exist: no restart.
    EXPECT_EQ(rig.page->last("ovToast"), "Couldn't change demo mode — check disk permissions.");
    EXPECT_EQ(relaunches.load(), 1);
  }
}

TEST(App, TotalsCarryOverEarlierRuns) {
  appState st;
  // Totals stored by an earlier run. The app has to add its own traffic to them, not start again
  // from zero.
  st.bytesIn = 100;
  st.bytesOut = 50;
  AppRig rig(st);
  TestNode peer(testsupport::loopbackNodeOptions(), "orvella");
  rig.call("goOpenPairing", json::array({true}));
  ASSERT_TRUE(testsupport::connectNodes(*peer, rig.app->node()));
  auto [ctx, cancel] = core::Context::background().withTimeout(10s);
  ASSERT_TRUE(peer->Pair(ctx, rig.app->node().ID(), rig.app->code()));
  cancel();
  // The pairing exchange is this run's traffic, counted on top.
  ojson s;
  // Polled because the traffic counts may lag behind the exchange. Both must be strictly above the
  // stored 100 and 50, so that something from this run was added.
  EXPECT_TRUE(waitFor([&] {
    s = rig.call("goGetState");
    return s["activity"]["totalIn"].get<int64_t>() > 100 &&
           s["activity"]["totalOut"].get<int64_t>() > 50;
  }));
  rig.app->saveState();
  const appState saved = loadState(rig.real.path());
  // At least and not equal, as more bytes can arrive between the snapshot and the save.
  EXPECT_GE(saved.bytesIn, s["activity"]["totalIn"].get<int64_t>());
  EXPECT_GT(saved.bytesOut, 50);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

constexpr std::string_view kOtherCode = "7K3M-Q9XW-TR2A";

// A main-app device showing kOtherCode with its pairing window open.
struct ShowingDevice {
  TestNode node{testsupport::loopbackNodeOptions(), "orvella"};
  ShowingDevice() {
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(node->StartSharingWithCode({}, std::string(kOtherCode)));
    node->OpenForPairing();
  }
  // The first listen address with the node's ID appended, the form that goConnectByAddr takes.
  std::string addr() { return node->host().listenAddrs().at(0).withPeerId(node->ID()).toString(); }
};

// The next pushed snapshot in which no connect-by-code job is running.
json settledPush(AppRig& rig, size_t pushesBefore) {
  json s;
  EXPECT_TRUE(waitFor([&] {
    // Without this check, a snapshot from before the start, which is not busy either, would pass
    // for the result.
    if (rig.page->count("ovOnState") <= pushesBefore) return false;
    s = rig.page->last("ovOnState");
    return !s["connect"]["busy"].get<bool>();
  }));
  return s;
}

TEST(App, ConnectByCodeRunsInTheBackgroundAndReportsThroughTheSnapshot) {
  // The search time is cut to 1.2 seconds, so that the case with nothing to find ends soon.
  AppRig rig({}, testsupport::loopbackNodeOptions(),
             [](AppOptions& o) { o.connectByCodeWait = 1200ms; });

  // Nothing to find: the job ends with the sentence for that.
  size_t pushes = rig.page->count("ovOnState");
  ojson s = rig.call("goConnectByCode", json::array({kOtherCode}));
  // Compares the whole object, so an "error" key left beside "busy" would fail too. The same check
  // further down shows that a new start clears the old error.
  EXPECT_EQ(s["connect"], (ojson{{"busy", true}}));
  // A second start while the job runs changes nothing.
  EXPECT_EQ(rig.call("goConnectByCode", json::array({kOtherCode}))["connect"]["busy"], true);
  json done = settledPush(rig, pushes);
  EXPECT_TRUE(done["connect"]["error"].get<std::string>().starts_with("no device found — "));
  // The error stays in later snapshots until another job starts, so a page that missed the push
  // still gets it.
  EXPECT_EQ(rig.call("goGetState")["connect"], done["connect"]);

  // A device seen on the local network shows the code: the next job pairs with it, and the
  // error of the last one is gone as soon as it starts.
  ShowingDevice other;
  // Hands the node the other device's addresses as local discovery would, so the test does not
  // depend on multicast.
  rig.app->node().HandlePeerFound(other.node->ID(), other.node->host().listenAddrs());
  pushes = rig.page->count("ovOnState");
  s = rig.call("goConnectByCode", json::array({kOtherCode}));
  EXPECT_EQ(s["connect"], (ojson{{"busy", true}}));
  done = settledPush(rig, pushes);
  EXPECT_FALSE(done["connect"].contains("error")) << done["connect"];
  ASSERT_EQ(done["devices"].size(), 1u);
  EXPECT_EQ(done["devices"][0]["id"], other.node->ID().toBase58());
  EXPECT_EQ(done["devices"][0]["connected"], true);
  ASSERT_FALSE(done["events"].empty());
  EXPECT_EQ(done["events"][0]["kind"], "connected");
}

TEST(App, ConnectByAddrRejectsWithTheNodesWordsOrPairs) {
  AppRig rig;
  ShowingDevice other;
  // The app's own address with its own ID: it has to be recognised as a link to itself before the
  // code matters.
  const std::string own =
      rig.app->node().host().listenAddrs().at(0).withPeerId(rig.app->node().ID()).toString();
  EXPECT_EQ(rig.call("goConnectByAddr", json::array({own, kOtherCode}))["error"],
            "that link points back at this device");
  // Only the last symbol differs from the code on show. The device's window stays open after this,
  // since the right code works next.
  EXPECT_EQ(rig.call("goConnectByAddr", json::array({other.addr(), "7K3M-Q9XW-TR2B"}))["error"],
            "wrong connecting code");

  // Unlike connecting by code, this finishes within the call, so the returned snapshot already
  // holds the paired device.
  ojson s = rig.call("goConnectByAddr", json::array({other.addr(), kOtherCode}));
  ASSERT_FALSE(s.contains("error")) << s["error"];
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["name"], "test-host");
  ASSERT_FALSE(s["events"].empty());
  EXPECT_EQ(s["events"][0]["kind"], "connected");
}

TEST(App, DirectLinkIsTheNodesOrTheDemoOne) {
  {
    AppRig rig;
    // Loopback only: neither public nor relayed, so no link.
    EXPECT_EQ(rig.call("goDirectLink"), (ojson{{"link", ""}, {"reachable", false}}));
  }
  core::NodeOptions demoNode = testsupport::loopbackNodeOptions();
  demoNode.demo = true;
  // This node listens on loopback as well, yet the link counts as reachable, so the demo answer
  // does not come from the node's addresses.
  AppRig demo({}, demoNode, [](AppOptions& o) { o.demo = true; });
  EXPECT_EQ(demo.call("goDirectLink"),
            (ojson{{"link", core::DemoDirectLink()}, {"reachable", true}}));
}

// The drawer as the page drives it: its entries in the snapshot, copy, open, look, delete.
TEST(App, JunkDrawerBindings) {
  AppRig rig;
  JunkStore& junk = rig.app->junk();
  const std::string folder = junk.dir() + "/local-abc";
  std::filesystem::create_directories(folder + "/sub");
  // The temporary stream closes at the end of the statement, so all 5 bytes are on disk before the
  // drawer reads the size.
  std::ofstream(folder + "/a.txt") << "12345";
  const std::string png = [] {
    auto b = testimages::png(testimages::gradient(300, 30));
    return std::string(b.begin(), b.end());
  }();
  junk.AddText("This PC", "hello", 24);
  // "gone.txt" is never created. It stands for a file that vanished after it was dropped.
  junk.AddFiles("This PC", folder, {"a.txt", "sub", "gone.txt"}, 24);
  junk.AddImagePNG("Studio", png, 0);
  // The newest entry comes first: image at 0, files at 1, text at 2.
  ojson s = rig.call("goGetState");
  ASSERT_EQ(s["junk"].size(), 3u);
  const ojson& image = s["junk"][0];
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["origin"], "Studio");
  EXPECT_EQ(image["preview"], "Image");
  EXPECT_TRUE(image["thumb"].get<std::string>().starts_with("data:image/png;base64,"));
  // Added with a lifetime of 0 hours, which means that it does not expire.
  EXPECT_EQ(image["expires"], 0);
  EXPECT_FALSE(image.contains("xfer"));
  // Copied out, because "image" refers into s, which is assigned again further down.
  const std::string imageID = image["id"], filesID = s["junk"][1]["id"],
                    textID = s["junk"][2]["id"];
  // The lifetime is in hours and the times are in seconds: 24 hours add 86400 to the time of
  // adding.
  EXPECT_EQ(s["junk"][2]["expires"], junk.Get(textID)->When + 24 * 3600);
  EXPECT_EQ(rig.page->last("ovOnState")["junk"].size(), 3u) << "each add pushed";

  EXPECT_TRUE(rig.call("goJunkCopy", json::array({textID})).is_null());
  EXPECT_EQ(rig.platform->clipboardText(), "hello");
  rig.call("goJunkCopy", json::array({filesID}));
  // The paths are the folder joined with each stored name. The missing file is passed on too, so
  // copying does not check that files exist.
  EXPECT_EQ(rig.platform->clipFilePaths(),
            (std::vector<std::string>{folder + "/a.txt", folder + "/sub", folder + "/gone.txt"}));
  rig.call("goJunkCopy", json::array({imageID}));
  EXPECT_EQ(rig.platform->clipImagePNG(), png);
  // An unknown ID must do nothing, as the call counts checked below would show.
  rig.call("goJunkCopy", json::array({"no-such-id"}));
  // An image that can no longer be read is opened instead.
  std::ofstream(junk.Get(imageID)->Path, std::ios::trunc).flush();
  rig.call("goJunkCopy", json::array({imageID}));
  EXPECT_EQ(rig.platform->count("openPath:" + junk.Get(imageID)->Path), 1u);
  rig.call("goJunkOpen", json::array({filesID}));
  // A files entry opens the folder that holds its files, once, and not each file.
  EXPECT_EQ(rig.platform->count("openPath:" + folder), 1u);
  // One write of the full picture, from the copy made before the file was emptied.
  EXPECT_EQ(rig.platform->count("clipWriteImagePNG:" + std::to_string(png.size())), 1u);

  ojson detail = rig.call("goJunkDetail", json::array({filesID}));
  ASSERT_EQ(detail["files"].size(), 3u);
  EXPECT_EQ(detail["files"][1]["dir"], true);
  // The directory was checked on its own above. Taking it out keeps the comparison below free of
  // whatever size is reported for a directory.
  detail["files"].erase(1);
  // The missing file is still listed, as a plain file of size 0.
  EXPECT_EQ(detail, ojson::parse(R"({"kind": "files", "origin": "This PC", "text": "", "thumb": "",
              "preview": "a.txt, sub, gone.txt", "path": ")" +
                                 folder + R"(", "files": [
              {"name": "a.txt", "dir": false, "size": 5},
              {"name": "gone.txt", "dir": false, "size": 0}]})"));
  EXPECT_EQ(rig.call("goJunkDetail", json::array({textID}))["text"], "hello");
  // An entry that is gone gives an empty kind and no error, while an argument of the wrong type is
  // one.
  EXPECT_EQ(rig.call("goJunkDetail", json::array({"no-such-id"})), (ojson{{"kind", ""}}));
  EXPECT_TRUE(rig.call("goJunkDetail", json::array({1})).contains("error"));

  s = rig.call("goJunkDelete", json::array({filesID}));
  ASSERT_EQ(s["junk"].size(), 2u);
  // Deleting the entry removes its payload from disk, not only the line in the list.
  EXPECT_FALSE(std::filesystem::exists(folder));
  s = rig.call("goJunkClear");
  EXPECT_TRUE(s["junk"].empty());
}

// Stored entries are opened only where the drawer keeps payloads.
TEST(App, JunkOpensNothingOutsideItsFolders) {
  TempDir elsewhere;
  AppRig rig({}, testsupport::loopbackNodeOptions(), [&](AppOptions& o) {
    nlohmann::json list = nlohmann::json::array();
    // Three stored paths: one in an unrelated folder, one that starts inside junk but climbs out
    // of it with "..", and one in a real payload folder. Comparing only the start of the text
    // would let the second through.
    for (const std::string& path : {elsewhere.path(), o.stateDir + "/junk/../pinned.json",
                                    o.stateDir + "/pylon-received/pulled/x"}) {
      // The ID is built from the size before the entry is added, which gives e0, e1 and e2.
      list.push_back({{"id", "e" + std::to_string(list.size())},
                      {"kind", "files"},
                      {"path", path},
                      {"when", 1},
                      {"ttlHours", 0}});
    }
    std::filesystem::create_directories(o.stateDir + "/pylon-received/pulled/x");
    // Written while the options are being adjusted, before the App exists, so the drawer finds
    // these entries when it loads.
    std::ofstream(o.stateDir + "/junk.json") << list.dump();
  });
  for (const char* id : {"e0", "e1", "e2"}) rig.call("goJunkOpen", json::array({id}));
  rig.call("goJunkCopy", json::array({"e0"}));  // files without names are opened
  EXPECT_EQ(rig.platform->count("openPath:" + rig.app->stateDir() + "/pylon-received/pulled/x"),
            1u);
  size_t opened = 0;
  // Counts openings of whatever path, so e0 or e1 opened under a different spelling would be
  // noticed too. Only e2 may be in the list.
  for (const auto& c : rig.platform->calls()) opened += c.starts_with("openPath:");
  EXPECT_EQ(opened, 1u);
}

TEST(App, JunkEntriesExpireByThemselves) {
  auto clock = testsupport::makeManualClock();
  AppRig rig({}, testsupport::loopbackNodeOptions(), [&](AppOptions& o) { o.clock = clock; });
  // The expiry sweep runs in these loops, which the rig does not start by itself.
  rig.app->startLoops();
  rig.app->junk().AddText("This PC", "for an hour", 1);
  rig.app->junk().AddText("This PC", "for a day", 24);
  ASSERT_EQ(rig.page->last("ovOnState")["junk"].size(), 2u);
  // The sweep sleeps until the first expiry; the wake from sleep makes it look again.
  clock->advance(std::chrono::hours(1));
  rig.platform->callbacks().didWake();
  EXPECT_TRUE(waitFor([&] { return rig.page->last("ovOnState")["junk"].size() == 1; }, 5s));
  EXPECT_EQ(rig.page->last("ovOnState")["junk"][0]["preview"], "for a day");
}

TEST(App, CopyingAShadowFetchesItAndAFailureSaysWhy) {
  AppRig rig;
  // A shadow is an entry whose data is still on the other device. This one names a device that is
  // not connected, so fetching it has to fail.
  rig.app->junk().AddShadow("Studio", "12D3KooWNotConnected", "offer-1", "render.mov", 99, false,
                            24);
  const std::string id = rig.call("goGetState")["junk"][0]["id"];
  // Returns before the fetch has ended, so the failure is told through a notification, which the
  // test polls for.
  rig.call("goJunkCopy", json::array({id}));
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& c : rig.platform->calls()) {
          if (c.starts_with("notify:OV Pylon|Couldn't download render.mov: ")) return true;
        }
        return false;
      },
      10s));
  // Waited for separately, since the notification may be seen before the entry has gone back to
  // its former state.
  EXPECT_TRUE(waitFor([&] { return rig.app->junk().Get(id)->Xfer == "shadow"; }, 5s));
  EXPECT_EQ(rig.app->junk().Get(id)->ShadowID, "offer-1") << "it can be pulled again";
}

}  // namespace
}  // namespace app
