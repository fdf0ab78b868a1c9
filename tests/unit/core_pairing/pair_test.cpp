// Pairing between real nodes over loopback. "R" is the responder (a Pylon sharing a code
// with its window open), "I" an initiator announcing the main app's product. Where the
// responder's own checks are the point, a raw initiator speaks the messages by hand.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/base/statefile.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/codes.hpp"
#include "core/pairing/pair_messages.hpp"
#include "core/wire/client.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::connectNodes;
using testsupport::ManualClock;
using testsupport::TestNode;
using testsupport::waitFor;

constexpr std::string_view kCode = "7K3M-Q9XW-TR2A";

// Collects info lines while alive.
class InfoLines {
 public:
  InfoLines() {
    setInfoLogHook([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  ~InfoLines() { setInfoLogHook(nullptr); }
  bool has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool waitHas(const std::string& line) const {
    return waitFor([&] { return has(line); });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A responder sharing kCode with its window open.
void share(TestNode& r) {
  ASSERT_TRUE(r->StartSharingWithCode({}, std::string(kCode)));
  r->OpenForPairing();
}

p2p::Result<std::string> pair(TestNode& from, TestNode& to, std::string_view code) {
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  auto r = from->Pair(ctx, to->ID(), std::string(code));
  cancel();
  return r;
}

// A hand-driven initiator on one pairing stream.
struct RawInitiator {
  std::unique_ptr<PeerStream> s;

  RawInitiator(TestNode& from, TestNode& to) {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto opened = from->openStream(ctx, to->ID(), kProtoPair);
    cancel();
    if (opened) s = std::move(*opened);
  }
  ~RawInitiator() {
    if (s) s->reset();
  }
  static pairHello hello(size_t nonceSize) {
    return pairHello{p2p::Bytes(nonceSize, 7), "raw", "1.0", "orvella", "raw-app", {}};
  }
};

pairFinish badFinish() { return pairFinish{p2p::Bytes(kPairProofSize, 0x42)}; }

TEST(Pair, LocalNetworkPairingTrustsBothSidesAtOnce) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  // The code as a user might type it: lower case, stray spaces.
  auto name = pair(i, r, " 7k3m-q9xw tr2a\t");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "test-host");
  EXPECT_TRUE(i->isPinned(r->ID()));
  // The responder saved the pairing and closed its window before it said yes.
  EXPECT_TRUE(r->isPinned(i->ID()));
  EXPECT_FALSE(r->PairingOpen());
  auto saved = readSmallFile(r.dir.path() + "/state/pinned.json", 1 << 16);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(i->ID().toBase58()), std::string::npos);
  EXPECT_FALSE(r->isPendingConfirm(i->ID()));

  EXPECT_TRUE(log.has(formatf("pair: initiator self=%s peer=%s name=%q → PAIRED", logPeer(i->ID()),
                              logPeer(r->ID()), "test-host")));
  EXPECT_TRUE(log.waitHas(formatf(
      "pair: responder self=%s peer=%s name=%q product=orvella version=4.20.57 → PAIRED (local "
      "network, trusted now)",
      logPeer(r->ID()), logPeer(i->ID()), "test-host")));
}

TEST(Pair, WrongCodeIsCaughtByTheInitiatorAndNotCountedAgainstIt) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  // The responder's proof fails first, so the initiator never sends a finish: the
  // responder sees an abandoned attempt, not a wrong guess.
  for (int n = 0; n < 5; ++n) {
    auto res = pair(i, r, "7K3M-Q9XW-TR2B");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "wrong connecting code");
  }
  EXPECT_TRUE(log.waitHas(formatf("pair: initiator self=%s peer=%s → FAILED: wrong connecting code",
                                  logPeer(i->ID()), logPeer(r->ID()))));
  EXPECT_TRUE(waitFor([&] {
    for (const auto& l : log.all()) {
      if (l.find("→ ABANDONED (initiator went away before proving the code: ") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(r->isPinned(i->ID()));
  EXPECT_TRUE(pair(i, r, kCode));
}

TEST(Pair, WrongFinishProofIsAnsweredLateAndLocksTheDeviceOut) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  // Five wrong proofs at once from the same device.
  struct Outcome {
    bool answered = false;
    bool ok = true;
    std::chrono::milliseconds waited{0};
  };
  std::vector<Outcome> outcomes(5);
  std::vector<std::thread> threads;
  for (auto& out : outcomes) {
    threads.emplace_back([&] {
      RawInitiator raw(i, r);
      if (!raw.s) return;
      pairResp resp;
      if (!writePairMessage(raw.s->io(), RawInitiator::hello(24))) return;
      if (!readPairMessage(raw.s->io(), resp)) return;
      const auto sent = std::chrono::steady_clock::now();
      if (!writePairMessage(raw.s->io(), badFinish())) return;
      pairResult result;
      if (!readPairMessage(raw.s->io(), result)) return;
      out.answered = true;
      out.ok = result.OK;
      out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - sent);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outcomes) {
    EXPECT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    EXPECT_GE(out.waited, 700ms);
  }
  EXPECT_TRUE(log.has(formatf("pair: responder self=%s peer=%s → REFUSED (wrong connecting code)",
                              logPeer(r->ID()), logPeer(i->ID()))));

  // The sixth attempt is refused before any hello: the stream just ends.
  RawInitiator sixth(i, r);
  ASSERT_TRUE(sixth.s);
  pairResp resp;
  auto st = readPairMessage(sixth.s->io(), resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), p2p::ErrorKind::kEndOfStream);
  // Also with the right code.
  auto res = pair(i, r, kCode);
  EXPECT_FALSE(res);
  EXPECT_FALSE(r->isPinned(i->ID()));
}

TEST(Pair, ParallelAttemptsCannotOutrunTheLockout) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));

  // Twelve attempts at once from one device: only as many as the lockout allows (five) get
  // as far as an answer; the others end before any message.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 12; ++k) {
    threads.emplace_back([&] {
      RawInitiator raw(i, r);
      if (!raw.s || !writePairMessage(raw.s->io(), RawInitiator::hello(24))) return;
      pairResp resp;
      if (!readPairMessage(raw.s->io(), resp)) return;
      answered++;
      if (!writePairMessage(raw.s->io(), badFinish())) return;
      pairResult result;
      (void)readPairMessage(raw.s->io(), result);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(answered.load(), 1);
  EXPECT_LE(answered.load(), 5);
  EXPECT_FALSE(r->pairAttemptAllowed(i->ID()));
}

TEST(Pair, HelloNonceMustHaveSixteenBytes) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  {
    RawInitiator raw(i, r);
    ASSERT_TRUE(raw.s);
    ASSERT_TRUE(writePairMessage(raw.s->io(), RawInitiator::hello(15)));
    pairResp resp;
    auto st = readPairMessage(raw.s->io(), resp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), p2p::ErrorKind::kEndOfStream);
    EXPECT_TRUE(log.has(formatf("pair: responder self=%s peer=%s → REFUSED (malformed hello)",
                                logPeer(r->ID()), logPeer(i->ID()))));
  }

  RawInitiator raw(i, r);
  ASSERT_TRUE(raw.s);
  const pairHello hello = RawInitiator::hello(16);
  ASSERT_TRUE(writePairMessage(raw.s->io(), hello));
  nlohmann::json wire;
  ASSERT_TRUE(readJSON(raw.s->io(), wire));
  // Every key of the response is on the wire, the empty list as null.
  for (const char* key : {"Proof", "Nonce", "Name", "Version", "Product", "AppID", "Caps"}) {
    EXPECT_TRUE(wire.contains(key)) << key;
  }
  EXPECT_TRUE(wire["Caps"].is_null());
  pairResp resp;
  ASSERT_TRUE(fromJSON(wire, resp));
  EXPECT_EQ(resp.Proof, pairProof(normalizeCode(kCode), hello.Nonce, r->ID(), i->ID()));
  EXPECT_EQ(resp.Nonce.size(), kPairNonceSize);
  EXPECT_EQ(resp.Product, "pylon");
  EXPECT_EQ(resp.AppID, r->AppID());
  EXPECT_EQ(resp.Name, "");
  EXPECT_EQ(resp.Version, "");

  // Finishing with the right proof pairs the raw initiator under the hello's name.
  ASSERT_TRUE(writePairMessage(
      raw.s->io(), pairFinish{pairProof(normalizeCode(kCode), resp.Nonce, i->ID(), r->ID())}));
  pairResult result;
  ASSERT_TRUE(readPairMessage(raw.s->io(), result));
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.Name, "test-host");
  EXPECT_EQ(result.Product, "pylon");
  EXPECT_EQ(result.Version, "4.20.57");
  EXPECT_EQ(result.Caps, Presence::ownCaps());
  EXPECT_TRUE(waitFor([&] { return r->isPinned(i->ID()); }));
}

TEST(Pair, TwoPylonsNeverPair) {
  TestNode r;
  TestNode i;  // also "pylon"
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  auto res = pair(i, r, kCode);
  ASSERT_FALSE(res);
  const std::string sentence =
      "two Pylons can't connect to each other — connect a Pylon to Orvella (the Mac app) "
      "instead";
  EXPECT_EQ(res.error().message(), sentence);
  EXPECT_TRUE(log.has(formatf("pair: initiator self=%s peer=%s → FAILED: %s", logPeer(i->ID()),
                              logPeer(r->ID()), sentence)));
  EXPECT_TRUE(
      log.waitHas(formatf("pair: responder self=%s peer=%s → REFUSED (pylon-to-pylon is "
                          "not allowed)",
                          logPeer(r->ID()), logPeer(i->ID()))));
  EXPECT_FALSE(i->isPinned(r->ID()));
  EXPECT_FALSE(r->isPinned(i->ID()));
}

TEST(Pair, PausedNodeRefusesWithoutAnswer) {
  TestNode r;
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  r->Pause();
  InfoLines log;

  auto res = pair(i, r, kCode);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(p2p::ErrorKind::kEndOfStream)) << res.error().message();
  EXPECT_TRUE(log.waitHas(formatf(
      "pair: responder self=%s peer=%s → REFUSED (paused=true window-open=true sharing=true)",
      logPeer(r->ID()), logPeer(i->ID()))));
}

TEST(Pair, InternetPairingIsHeldUntilConfirmedOrRejected) {
  NodeOptions ro = testsupport::loopbackNodeOptions();
  ro.overLANOverride = [](const PeerId&) { return false; };
  TestNode r(ro);
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  InfoLines log;

  // The initiator trusts at once; the responder holds the pairing.
  ASSERT_TRUE(pair(i, r, kCode));
  EXPECT_TRUE(i->isPinned(r->ID()));
  ASSERT_TRUE(waitFor([&] { return r->isPendingConfirm(i->ID()); }));
  EXPECT_FALSE(r->isPinned(i->ID()));
  EXPECT_TRUE(r->PairingOpen());
  auto pending = r->PendingConfirmations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, i->ID());
  EXPECT_EQ(pending[0].Name, "test-host");
  EXPECT_EQ(pending[0].Version, "4.20.57");
  // The code the user compares is the one the other device shows.
  EXPECT_EQ(pending[0].Confirm, i->ConfirmationCode(r->ID()));
  EXPECT_EQ(pending[0].Confirm.size(), 6u);

  ASSERT_TRUE(r->ConfirmPairingByID(i->ID().toBase58()));
  EXPECT_TRUE(r->isPinned(i->ID()));
  EXPECT_FALSE(r->PairingOpen());
  EXPECT_TRUE(r->PendingConfirmations().empty());
  EXPECT_TRUE(log.has(
      formatf("pair: confirm self=%s peer=%s name=%q → PAIRED (Tunnel Code confirmed by the user)",
              logPeer(r->ID()), logPeer(i->ID()), "test-host")));
  EXPECT_FALSE(r->ConfirmPairing(i->ID()));
  EXPECT_TRUE(
      log.has(formatf("pair: confirm self=%s peer=%s → REFUSED (no pairing awaiting confirmation)",
                      logPeer(r->ID()), logPeer(i->ID()))));

  // A second device is held, then rejected: dropped and disconnected.
  TestNode i2(testsupport::loopbackNodeOptions(), "orvella");
  r->OpenForPairing();
  ASSERT_TRUE(connectNodes(*i2, *r));
  ASSERT_TRUE(pair(i2, r, kCode));
  ASSERT_TRUE(waitFor([&] { return r->isPendingConfirm(i2->ID()); }));
  std::vector<uint64_t> before;
  for (const auto& c : r->liveConns(i2->ID())) before.push_back(c.id);
  ASSERT_FALSE(before.empty());

  EXPECT_FALSE(r->RejectPairingByID("not a peer id"));
  EXPECT_TRUE(r->RejectPairingByID(i2->ID().toBase58()));
  EXPECT_FALSE(r->isPendingConfirm(i2->ID()));
  EXPECT_TRUE(r->PendingConfirmations().empty());
  EXPECT_FALSE(r->isPinned(i2->ID()));
  EXPECT_TRUE(waitFor([&] {
    for (const auto& c : r->liveConns(i2->ID())) {
      if (std::find(before.begin(), before.end(), c.id) != before.end()) return false;
    }
    return true;
  }));
  EXPECT_FALSE(r->RejectPairing(i2->ID()));
}

// Options of a responder whose timed rules run on `clock`.
NodeOptions onClock(std::shared_ptr<ManualClock> clock) {
  NodeOptions o = testsupport::loopbackNodeOptions();
  o.clock = std::move(clock);
  return o;
}

TEST(Pair, HeldPairingLastsTenMinutes) {
  auto clock = testsupport::makeManualClock();
  NodeOptions ro = onClock(clock);
  ro.overLANOverride = [](const PeerId&) { return false; };
  TestNode r(ro);
  share(r);

  // Each case holds a new device's pairing, lets `age` pass, then the user confirms.
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool held;
  };
  const Case cases[] = {
      {"fresh", 0s, true},
      {"at ten minutes", 600s, true},
      {"one second later", 601s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode i(testsupport::loopbackNodeOptions(), "orvella");
    r->OpenForPairing();
    ASSERT_TRUE(connectNodes(*i, *r));
    ASSERT_TRUE(pair(i, r, kCode));
    ASSERT_TRUE(waitFor([&] { return r->isPendingConfirm(i->ID()); }));

    clock->advance(c.age);
    EXPECT_EQ(r->isPendingConfirm(i->ID()), c.held);
    EXPECT_EQ(r->PendingConfirmations().size(), c.held ? 1u : 0u);
    EXPECT_EQ(r->ConfirmPairing(i->ID()), c.held);
    EXPECT_EQ(r->isPinned(i->ID()), c.held);
    EXPECT_TRUE(r->PendingConfirmations().empty());
  }
}

TEST(Pair, ExpiredHeldPairingIsNotConfirmedEvenUnlisted) {
  // Confirming must check the age itself: nothing may have listed (and so dropped) the
  // expired pairing before the user's click arrives.
  auto clock = testsupport::makeManualClock();
  NodeOptions ro = onClock(clock);
  ro.overLANOverride = [](const PeerId&) { return false; };
  TestNode r(ro);
  TestNode i(testsupport::loopbackNodeOptions(), "orvella");
  share(r);
  ASSERT_TRUE(connectNodes(*i, *r));
  ASSERT_TRUE(pair(i, r, kCode));
  ASSERT_TRUE(waitFor([&] { return r->isPendingConfirm(i->ID()); }));
  clock->advance(601s);
  EXPECT_FALSE(r->ConfirmPairingByID(i->ID().toBase58()));
  EXPECT_FALSE(r->isPinned(i->ID()));
}

TEST(PairLimits, LockoutHoldsFiveMinutesThenStartsOver) {
  auto clock = testsupport::makeManualClock();
  TestNode n(onClock(clock));
  const PeerId a = testsupport::peerFromSeedByte(1);
  for (int k = 0; k < 5; ++k) n->notePairFailure(a);

  // Steps in order on one clock; `after` is the time moved before the check.
  struct Step {
    std::string name;
    std::chrono::seconds after;
    int moreFailures;  // noted after the check
    bool allowed;
  };
  const Step steps[] = {
      {"just locked", 0s, 0, false},
      {"a second before five minutes", 299s, 0, false},
      {"at five minutes", 1s, 4, true},
      // The expired lockout took the device's failure count with it: four new failures
      // are within the limit again, a fifth locks it once more.
      {"four failures after the lockout", 0s, 1, true},
      {"locked again", 0s, 0, false},
      {"second lockout ends", 300s, 0, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock->advance(s.after);
    EXPECT_EQ(n->pairAttemptAllowed(a), s.allowed);
    for (int k = 0; k < s.moreFailures; ++k) n->notePairFailure(a);
  }
}

TEST(PairLimits, GlobalBudgetComesBackAfterTheTenMinuteWindow) {
  auto clock = testsupport::makeManualClock();
  TestNode n(onClock(clock));
  const PeerId fresh = testsupport::peerFromSeedByte(200);
  ASSERT_TRUE(n->pairAttemptAllowed(fresh));  // starts the window
  for (uint8_t k = 1; k <= 30; ++k) n->notePairFailure(testsupport::peerFromSeedByte(k));

  struct Step {
    std::string name;
    std::chrono::seconds after;
    bool allowed;
  };
  const Step steps[] = {
      {"budget spent", 0s, false},
      {"at ten minutes", 600s, false},
      {"past ten minutes", 1s, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock->advance(s.after);
    EXPECT_EQ(n->pairAttemptAllowed(fresh), s.allowed);
  }
}

TEST(PairLimits, ForgettingADeviceKeepsItsLockout) {
  // Forgetting clears what the registry stores of a device, never what guards against its
  // guessing: a locked-out device must not get fresh attempts by being forgotten.
  TestNode n;
  const PeerId a = testsupport::peerFromSeedByte(1);
  n->pinWith(a, {.name = "A"});
  for (int k = 0; k < 5; ++k) n->notePairFailure(a);
  ASSERT_TRUE(n->Unpair(a));
  EXPECT_FALSE(n->isPinned(a));
  EXPECT_EQ(n->nameOf(a), "");
  EXPECT_TRUE(n->dialBlocked(a));
  EXPECT_FALSE(n->pairAttemptAllowed(a));
}

TEST(PairLimits, FifthFailureLocksTheDeviceOutUntilItSucceeds) {
  TestNode n;
  const PeerId a = testsupport::peerFromSeedByte(1);
  const PeerId b = testsupport::peerFromSeedByte(2);
  for (int k = 0; k < 4; ++k) n->notePairFailure(a);
  EXPECT_TRUE(n->pairAttemptAllowed(a));
  n->notePairFailure(a);
  EXPECT_FALSE(n->pairAttemptAllowed(a));
  EXPECT_TRUE(n->pairAttemptAllowed(b));
  n->notePairSuccess(a);
  EXPECT_TRUE(n->pairAttemptAllowed(a));
}

TEST(PairLimits, ThirtyFailuresFromAnyDevicesStopAllPairing) {
  TestNode n;
  const PeerId fresh = testsupport::peerFromSeedByte(200);
  ASSERT_TRUE(n->pairAttemptAllowed(fresh));  // starts the window
  for (uint8_t k = 1; k <= 29; ++k) n->notePairFailure(testsupport::peerFromSeedByte(k));
  EXPECT_TRUE(n->pairAttemptAllowed(fresh));
  n->notePairFailure(testsupport::peerFromSeedByte(30));
  EXPECT_FALSE(n->pairAttemptAllowed(fresh));
  // A success does not give the budget back.
  n->notePairSuccess(testsupport::peerFromSeedByte(30));
  EXPECT_FALSE(n->pairAttemptAllowed(fresh));
}

}  // namespace
}  // namespace core
