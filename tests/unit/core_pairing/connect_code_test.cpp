// Connect by code between real nodes over loopback: "me" is a Pylon that types a code, the
// other device a main-app node that shows one with its pairing window open. Sightings are
// planted the way mDNS reports them; a rendezvous is stood in for by the node's seam.
#include <gtest/gtest.h>

#include <mutex>

#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/log/corrlog.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TestNode;

// The two codes differ only in their last character, so a device showing one must refuse the other
// although both have the same shape.
constexpr std::string_view kCode = "7K3M-Q9XW-TR2A";
constexpr std::string_view kOtherCode = "7K3M-Q9XW-TR2B";

// Expected when the search ends without a single candidate.
constexpr std::string_view kNoDevice =
    "no device found — make sure Pylon / Orvella is open on the other device, both are on the "
    "same Wi-Fi (or 'Find each other automatically' is on for both), and Local Network access "
    "is granted";
// Expected once some candidate was seen but no pairing came of it. The tests append the reported
// error in parentheses.
constexpr std::string_view kCouldNotReach =
    "couldn't reach the device with that code — make sure both are on the same Wi-Fi (no VPN, "
    "guest network, or AP/client isolation), the other device is still showing this exact "
    "code, then try again";
constexpr std::string_view kWrongCode =
    "wrong connecting code — re-check it's typed exactly as shown on the other device (the code "
    "changes if it's rotated or the app restarts)";

// The progress lines of one search.
class Progress {
 public:
  // The callback captures this, so the Progress must outlive the search it is handed to. Taking
  // the lock lets lines arrive on another thread while a test reads them.
  ConnectProgressFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  // Returns copies in order of arrival, so the caller holds nothing that points into lines_ once
  // the lock is released.
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A main-app device showing `code` with its pairing window open.
void showCode(TestNode& other, std::string_view code) {
  // A fatal failure here leaves only this helper: the window stays unopened and the calling test
  // carries on with the failure recorded.
  ASSERT_TRUE(other->StartSharingWithCode({}, std::string(code)));
  other->OpenForPairing();
}

ConnectByCodeResult connectByCode(TestNode& me, std::string_view code,
                                  std::chrono::milliseconds deadline,
                                  const ConnectProgressFn& progress = {}) {
  // The deadline covers the whole search, not one dial, so a test that expects failure chooses
  // through it how many passes can happen.
  auto [ctx, cancel] = Context::background().withTimeout(deadline);
  auto r = me->ConnectByCode(ctx, std::string(code), progress);
  cancel();
  return r;
}

TEST(ConnectByCode, PairsWithADeviceSeenOnTheLocalNetwork) {
  TestNode other(testsupport::loopbackNodeOptions(), "orvella");
  showCode(other, kCode);
  TestNode me;
  // This sighting is the only way me learns of the other node; without it the search would end as
  // in NoDeviceAtAll.
  me->HandlePeerFound(other->ID(), other->host().listenAddrs());
  Progress progress;

  // Typed as a person might: lower case, without dashes.
  auto r = connectByCode(me, "7k3mq9xwtr2a", 5s, progress.fn());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.peer, other->ID());
  EXPECT_EQ(r.name, "test-host");
  EXPECT_EQ(r.kind, "");
  EXPECT_TRUE(me->isPinned(other->ID()));
  // me is pinned by the time ConnectByCode returns, but the other side may record its pin a moment
  // later, so this one is awaited.
  EXPECT_TRUE(testsupport::waitFor([&] { return other->isPinned(me->ID()); }));
  // The whole list is compared, so a search that succeeds must report its success line and no
  // failed dial or pairing before it.
  EXPECT_EQ(progress.matching("connect-by-code: "),
            std::vector<std::string>{formatf("connect-by-code: SUCCESS with %s (%q)",
                                             shortPeer(other->ID()), "test-host")});
}

TEST(ConnectByCode, NoDeviceAtAll) {
  TestNode me;
  auto r = connectByCode(me, kCode, 1200ms);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, kNoDevice);
  EXPECT_EQ(r.kind, "");
}

// What a rejection means depends on where the device came from. One merely seen on the network
// need not be the device whose code was typed, so the result is the reach sentence with the error
// quoted and no kind. One listed under the code itself gives the kind wrong-code and its own
// sentence.
TEST(ConnectByCode, ADeviceWithAnotherCodeIsNotTriedAgain) {
  struct Case {
    const char* name;
    bool viaRendezvous;  // listed under the code, rather than only seen on the network
    std::string wantKind, wantError;
  } cases[] = {
      {"seen on the local network", false, "",
       std::string(kCouldNotReach) + " (the connection reported: wrong connecting code)"},
      {"listed by a rendezvous", true, "wrong-code", std::string(kWrongCode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode other(testsupport::loopbackNodeOptions(), "orvella");
    showCode(other, kOtherCode);
    const AddrInfo device{other->ID(), other->host().listenAddrs()};
    NodeOptions opts = testsupport::loopbackNodeOptions();
    if (c.viaRendezvous) {
      // The provider ignores the code it is asked for and lists the device on every call, so later
      // passes are offered the same candidate again.
      opts.codeProviders = [device](const std::string&) { return std::vector<AddrInfo>{device}; };
    }
    TestNode me(opts);
    // Each case has a single source for the device, which is what the viaDHT value in the progress
    // line below depends on.
    if (!c.viaRendezvous) me->HandlePeerFound(device.id, device.addrs);
    LogCapture log;
    Progress progress;

    // Long enough for three passes.
    auto r = connectByCode(me, kCode, 2500ms, progress.fn());
    EXPECT_EQ(r.kind, c.wantKind);
    EXPECT_EQ(r.error, c.wantError);
    // One line across several passes shows that a device which rejected this code is skipped
    // afterwards rather than asked again.
    EXPECT_EQ(log.matching("→ FAILED: wrong connecting code").size(), 1u);
    EXPECT_EQ(
        progress.matching(formatf("pair error (viaDHT=%v): wrong connecting code", c.viaRendezvous))
            .size(),
        1u);
    // The listing is also reported once, however many passes receive it; the network case has no
    // listing to report.
    EXPECT_EQ(progress.matching("DHT found").size(), c.viaRendezvous ? 1u : 0u);
  }
}

TEST(ConnectByCode, RefusedDialIsLoggedOncePerErrorText) {
  AddrInfo gone;
  {
    // The node lives only inside this block. Its ID and addresses are copied out, and once it is
    // destroyed nothing listens there, so the dial is refused instead of timing out.
    TestNode closed(testsupport::loopbackNodeOptions(), "orvella");
    gone = {closed->ID(), closed->host().listenAddrs()};
  }
  TestNode me;
  me->HandlePeerFound(gone.id, gone.addrs);
  Progress progress;

  auto r = connectByCode(me, kCode, 2500ms, progress.fn());
  const auto dialLines = progress.matching("connect-by-code: dial ");
  // Several passes fit into 2500 ms and each can fail with the same text, which is reported only
  // the first time.
  ASSERT_EQ(dialLines.size(), 1u);
  EXPECT_TRUE(dialLines[0].starts_with(formatf("connect-by-code: dial %s failed — tried %s — ",
                                               shortPeer(gone.id), addrSummary(gone.addrs))))
      << dialLines[0];
  // The line holds two " — " separators, so the last one marks where the error text begins. The
  // size is in bytes: the dash takes three in UTF-8, which makes five with its spaces.
  const std::string dialErr =
      dialLines[0].substr(dialLines[0].rfind(" — ") + std::string_view(" — ").size());
  EXPECT_NE(asciiLower(dialErr).find("connection refused"), std::string::npos) << dialErr;
  // The device was a candidate, so the sentence is the one about reaching it, with what the
  // dial reported.
  EXPECT_EQ(r.error, std::string(kCouldNotReach) + " (the connection reported: " + dialErr + ")");
  EXPECT_EQ(r.kind, "");
}

TEST(ConnectByCode, AForgottenDeviceIsDialledButStaysForgottenUntilItPairs) {
  TestNode other(testsupport::loopbackNodeOptions(), "orvella");
  showCode(other, kCode);
  TestNode me;
  me->HandlePeerFound(other->ID(), other->host().listenAddrs());
  // Pairing first gives Unpair something to forget.
  ASSERT_TRUE(connectByCode(me, kCode, 5s).ok());
  ASSERT_TRUE(me->Unpair(other->ID()));
  other->OpenForPairing();
  LogCapture log;

  // The logged rejection proves that the dial got through to the device, although it is forgotten.
  // Afterwards the connection must go and the block must be back in force.
  auto failed = connectByCode(me, kOtherCode, 1500ms);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(log.has("→ FAILED: wrong connecting code"));
  EXPECT_TRUE(testsupport::waitFor([&] { return me->liveConns(other->ID()).empty(); }));
  EXPECT_TRUE(me->dialBlocked(other->ID()));

  // Only the completed pairing pins the device again and lifts the block.
  auto paired = connectByCode(me, kCode, 5s);
  ASSERT_TRUE(paired.ok()) << paired.error;
  EXPECT_TRUE(me->isPinned(other->ID()));
  EXPECT_FALSE(me->dialBlocked(other->ID()));
  EXPECT_TRUE(me->IsConnected(other->ID()));
}

}  // namespace
}  // namespace core
