// The legal gate before anything connects, driven as the terminal and the window drive it,
// and the legal bindings of the gate.
#include "app/legal_gate.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/headless.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "app/startup.hpp"
#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"

namespace app {
namespace {

using json = nlohmann::json;
using testsupport::TempDir;

// The inodes of this process's sockets other than Unix ones: TCP, UDP, netlink, any socket
// that reaches beyond the process's own Unix sockets, bound or not.
std::set<std::string> networkSockets() {
  std::set<std::string> unix;
  std::ifstream in("/proc/self/net/unix");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string field;
    for (int i = 0; i < 7 && f >> field; ++i) {
    }
    unix.insert(field);  // the seventh column is the inode
  }
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) {
      const std::string inode = target.substr(8, target.size() - 9);
      if (!unix.contains(inode)) ours.insert(inode);
    }
  }
  return ours;
}

// The headless front end, looking at the process's sockets while the gate is shown.
class Terminal : public HeadlessFrontEnd {
 public:
  explicit Terminal(std::string input) : HeadlessFrontEnd(in_, out), in_(std::move(input)) {}
  void runLegalGate(LegalGate& gate) override {
    ++gates;
    socketsAtGate = networkSockets();
    HeadlessFrontEnd::runLegalGate(gate);
  }
  std::ostringstream out;
  int gates = 0;
  std::set<std::string> socketsAtGate;

 private:
  std::istringstream in_;
};

struct GateRig {
  TempDir real, tmp, home;
  int relaunches = 0;

  std::string record() const { return real.file("legal-acceptance.json"); }
  StartupOptions options() {
    StartupOptions so;
    so.realStateDir = real.path();
    so.tmpDir = tmp.path();
    so.mainAppLegalRecord = home.file("legal-acceptance.json");
    so.relaunch = [this] {
      ++relaunches;
      return p2p::Status();
    };
    so.node = testsupport::loopbackNodeOptions();
    return so;
  }
  // Starts the program with `input` on its terminal; it must end at the gate.
  int run(Terminal& t) { return runApp(t, options()); }
  bool nodeWasMade() const {
    return std::filesystem::exists(real.file("identity.key")) ||
           std::filesystem::exists(real.file("pylon-linux.log"));
  }
};

TEST(LegalGate, FirstRunWithoutAgreementMakesNoConnection) {
  {
    // The probe sees a socket when there is one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto with = networkSockets();
    ::close(fd);
    EXPECT_GT(with.size(), networkSockets().size());
  }
  for (const char* input : {"decline\n", "no\naccept\n", "", "  \n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    GateRig rig;
    const auto before = networkSockets();
    Terminal t(input);
    EXPECT_EQ(rig.run(t), 0);
    EXPECT_EQ(t.gates, 1);
    // No socket of the network was opened while the gate was shown, and no node was made.
    for (const auto& s : t.socketsAtGate) EXPECT_TRUE(before.contains(s)) << "socket " << s;
    EXPECT_FALSE(rig.nodeWasMade());
    EXPECT_FALSE(std::filesystem::exists(rig.record()));
    EXPECT_EQ(rig.relaunches, 0);
    // The single-instance socket is given back.
    EXPECT_FALSE(std::filesystem::exists(SingleInstance(rig.tmp.path()).socketPath()));
    const std::string shown = t.out.str();
    EXPECT_NE(shown.find("Before you start"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Terms of Service, version 3.0.1: "
                         "https://orvella.app/legal/terms#8-orvella-pylon"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Third-party notices, version 2.0.0 (for your information)"),
              std::string::npos);
    EXPECT_EQ(shown.find("Connecting code"), std::string::npos);
  }
}

TEST(LegalGate, AcceptSavesAndRelaunchesWithoutStarting) {
  GateRig rig;
  Terminal t(" Accept \n");
  EXPECT_EQ(rig.run(t), 0);
  EXPECT_EQ(rig.relaunches, 1);
  EXPECT_FALSE(rig.nodeWasMade());
  EXPECT_TRUE(core::legal::Status({.stateDir = rig.real.path()}).accepted);
  // The fresh copy can take the single-instance socket.
  SingleInstance next(rig.tmp.path());
  EXPECT_TRUE(next.acquire());
  next.release();
}

TEST(LegalGate, FailedSaveAsksAgain) {
  GateRig rig;
  // The record's place is taken by a folder: the rename cannot replace it.
  std::filesystem::create_directory(rig.record());
  Terminal t("accept\naccept\nquit\n");
  EXPECT_EQ(rig.run(t), 0);
  EXPECT_EQ(rig.relaunches, 0);
  const std::string shown = t.out.str();
  size_t n = 0;
  for (size_t at = shown.find("Couldn't save your answer on this computer.");
       at != std::string::npos; at = shown.find("Couldn't save your answer", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << shown;
}

TEST(LegalGate, ChangedDocumentAsksAgainAndMainAppRecordCounts) {
  GateRig rig;
  core::legal::Record stale;
  for (const auto& [key, snap] : core::legal::builtInDocs().snapshots()) {
    stale.documents[key] = snap;
  }
  stale.documents["PRIVACY-POLICY"].version = "2.0.0";
  ASSERT_TRUE(core::legal::saveRecord(rig.real.path(), stale));
  Terminal t("");
  EXPECT_EQ(rig.run(t), 0);
  EXPECT_NE(t.out.str().find("We've updated our terms. The Privacy Policy has changed since you "
                             "last agreed."),
            std::string::npos)
      << t.out.str();
  EXPECT_NE(t.out.str().find("Privacy Policy, version 2.1.0 (updated; you agreed to 2.0.0)"),
            std::string::npos);

  // The main app's agreement to the current documents lets startup go on without the gate.
  core::legal::Record current = stale;
  current.documents = core::legal::builtInDocs().snapshots();
  ASSERT_TRUE(core::legal::saveRecord(rig.home.path(), current));
  class NoGate : public Terminal {
   public:
    NoGate() : Terminal("") {}
    void runLegalGate(LegalGate&) override { ADD_FAILURE() << "the gate was shown"; }
  } front;
  SingleInstance instance(rig.tmp.path());
  ASSERT_TRUE(instance.acquire());
  EXPECT_EQ(runLegalGate(front, instance,
                         {.realStateDir = rig.real.path(),
                          .mainAppRecord = rig.home.file("legal-acceptance.json")}),
            std::nullopt);
  instance.release();
}

TEST(LegalGate, GateBindings) {
  TempDir real;
  std::vector<std::string> opened;
  LegalGate gate({.place = {.stateDir = real.path(), .mainAppRecord = real.file("none")},
                  .appVersion = "4.20.57",
                  .appearance = "dark",
                  .openURL = [&](const std::string& url) {
                    opened.push_back(url);
                    return p2p::Status();
                  }});
  int stops = 0;
  gate.onAnswer([&] { ++stops; });
  const Bindings& b = *gate.bindings();
  EXPECT_EQ(b.names(), (std::vector<std::string>{"goLegalGate", "goLegalText", "goLegalOpen",
                                                 "goLegalAccept", "goLegalDecline"}));

  auto info = b.call("goLegalGate", json::array());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["reason"], "first");
  EXPECT_EQ((*info)["appVersion"], "4.20.57");
  EXPECT_EQ((*info)["appearance"], "dark");
  EXPECT_EQ((*info)["docs"].size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"accepted", "reason", "docs", "appVersion", "appearance"}));

  auto text = b.call("goLegalText", json::array({"DISCLAIMER"}));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->get<std::string>().starts_with("# Disclaimer"));
  EXPECT_EQ(*b.call("goLegalText", json::array({"../../etc/passwd"})), "");

  // Only a known key opens anything, and only the maker's page of it.
  auto bad = b.call("goLegalOpen", json::array({"https://evil.example/"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown document");
  EXPECT_TRUE(b.call("goLegalOpen", json::array({"PRIVACY-POLICY"})));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://orvella.app/legal/privacy"}));
  EXPECT_FALSE(b.call("goLegalOpen", json::array()));

  EXPECT_EQ(gate.answer(), LegalGate::Answer::kNone);
  EXPECT_TRUE(b.call("goLegalAccept", json::array()));
  EXPECT_EQ(gate.answer(), LegalGate::Answer::kAccepted);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(core::legal::Status({.stateDir = real.path()}).accepted);
  EXPECT_TRUE(b.call("goLegalDecline", json::array()));
  EXPECT_EQ(gate.answer(), LegalGate::Answer::kDeclined);
}

}  // namespace
}  // namespace app
