// Heartbeats, link lines, the sync responder and update notices between real nodes on
// loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/presence/heartbeat_msg.hpp"
#include "core/sync/sync_msg.hpp"
#include "core/wire/client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::TestNode;
using testsupport::waitFor;

// Collects info and debug lines while it lives.
using testsupport::LogCapture;

std::unique_ptr<PeerStream> openTo(Node& from, const PeerId& to, std::string_view proto) {
  auto [ctx, cancel] = Context::background().withTimeout(5s);
  auto s = from.openStream(ctx, to, proto);
  cancel();
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::optional<PairedDevice> rowOf(Node& n, const PeerId& peer) {
  for (auto& d : n.ListPaired()) {
    if (d.ID == peer) return d;
  }
  return std::nullopt;
}

// Sends one update notice and waits until the receiving handler has ended the stream, which
// it does only after it refused, dropped or delivered the notice: what the callback saw is
// final when this returns.
void sendNotice(Node& from, const PeerId& to, const std::string& body) {
  auto s = openTo(from, to, kProtoUpdate);
  ASSERT_TRUE(s);
  (void)writeFrame(s->io(), body);
  (void)s->closeWrite();
  s->io().setReadDeadline(Clock::now() + 5s);
  std::array<uint8_t, 64> sink{};
  for (;;) {
    auto n = s->io().readSome(sink);
    if (!n) {
      EXPECT_FALSE(n.error().is(p2p::ErrorKind::kTimeout)) << "the handler kept the stream open";
      return;
    }
    if (*n == 0) return;
  }
}

syncCtl frame(std::string type, const nlohmann::ordered_json& payload = nullptr) {
  syncCtl f;
  f.Type = std::move(type);
  f.Payload = nlohmann::json(payload);
  return f;
}

// Sends sync frames (with `raw` bytes after the first) and returns the answer's JSON, or
// "no answer". A responder that resets at once can do so while the opener is still
// negotiating the protocol, so a failed open also counts as no answer.
std::string askSync(Node& from, const PeerId& to, const std::vector<syncCtl>& frames,
                    std::string_view raw = {}) {
  auto [ctx, cancel] = Context::background().withTimeout(5s);
  auto s = from.openStream(ctx, to, kProtoSync);
  cancel();
  if (!s) return "no answer";
  for (size_t i = 0; i < frames.size(); i++) {
    (void)writeJSON((*s)->io(), syncCtlJSON(frames[i]));
    if (i == 0 && !raw.empty()) (void)(*s)->io().writeAll(p2p::asBytes(raw));
  }
  nlohmann::json answer;
  auto st = readJSON((*s)->io(), answer);
  (*s)->reset();
  return st ? answer.dump() : std::string("no answer");
}

// Reads one frame's payload exactly as sent.
std::string readRawFrame(p2p::Reader& r) {
  uint8_t header[4];
  if (!p2p::readFull(r, std::span<uint8_t>(header, 4))) return "no answer";
  const uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                     (uint32_t(header[2]) << 8) | uint32_t(header[3]);
  if (n > 4096) return "too large";
  std::string payload(n, '\0');
  if (!p2p::readFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), n))) {
    return "short";
  }
  return payload;
}

// Two nodes that have paired with each other and are connected.
struct PairedNodes {
  TestNode a;
  TestNode b;
  PairedNodes() {
    a->pinWith(b->ID(), {.name = "B"});
    b->pinWith(a->ID(), {.name = "A"});
    EXPECT_TRUE(testsupport::connectNodes(*a, *b));
  }
};

TEST(Heartbeat, ExchangeRecordsPresenceOnBothSides) {
  PairedNodes n;
  n.b->SetVersion("5.0.1");
  n.a->Pause();
  n.a->SendHeartbeats(Context::background());

  ASSERT_TRUE(waitFor([&] {
    auto row = rowOf(*n.a, n.b->ID());
    return row && row->LastBeatUnix > 0;
  }));
  auto seenByA = rowOf(*n.a, n.b->ID());
  EXPECT_EQ(seenByA->Version, "5.0.1");
  EXPECT_EQ(seenByA->Product, "pylon");
  EXPECT_FALSE(seenByA->Paused);
  EXPECT_FALSE(seenByA->AwaitingConfirm);
  EXPECT_TRUE(n.a->presence().peerHasCap(n.b->ID(), kCapClipReceipt));

  // The responder records the initiator's heartbeat too, pause flag included.
  ASSERT_TRUE(waitFor([&] {
    auto row = rowOf(*n.b, n.a->ID());
    return row && row->LastBeatUnix > 0;
  }));
  auto seenByB = rowOf(*n.b, n.a->ID());
  EXPECT_TRUE(seenByB->Paused);
  EXPECT_EQ(seenByB->Version, "4.20.57");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::abs(now - seenByB->LastBeatUnix), 5);
}

TEST(Heartbeat, OnlyChangedCapabilitiesRewriteTheMetadataFile) {
  PairedNodes n;
  const std::string meta = n.b.dir.path() + "/state/paired-meta.json";
  auto beat = [&](std::vector<std::string> caps) {
    auto s = openTo(*n.a, n.b->ID(), kProtoHeartbeat);
    ASSERT_TRUE(s);
    Heartbeat hb;
    hb.product = "orvella";
    hb.caps = std::move(caps);
    ASSERT_TRUE(writeHeartbeat(s->io(), hb));
    // The responder records (and writes the file) before it answers.
    auto answer = readHeartbeat(s->io());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->version, "4.20.57");
    s->close();
  };
  auto metaText = [&] {
    auto text = readSmallFile(meta, 1 << 20);
    return text ? *text : std::string();
  };

  std::filesystem::remove(meta);
  beat({"clip_receipt", "collab_sync"});
  EXPECT_NE(metaText().find("collab_sync"), std::string::npos) << metaText();
  EXPECT_TRUE(rowOf(*n.b, n.a->ID())->CollabSync);

  struct Case {
    const char* name;
    std::vector<std::string> caps;
    bool rewrites;
  } cases[] = {
      {"empty list keeps the stored one", {}, false},
      {"same list", {"clip_receipt", "collab_sync"}, false},
      {"same texts in another order", {"collab_sync", "clip_receipt"}, true},
      {"shorter list", {"clip_receipt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(meta);
    beat(c.caps);
    EXPECT_EQ(std::filesystem::exists(meta), c.rewrites);
  }
  EXPECT_TRUE(n.b->presence().peerHasCap(n.a->ID(), kCapClipReceipt));
  EXPECT_FALSE(n.b->presence().peerHasCap(n.a->ID(), kCapCollabSync));
}

TEST(Heartbeat, HeldPairingIsReportedUntilConfirmed) {
  LogCapture logs;
  TestNode a;
  NodeOptions bOpts = testsupport::loopbackNodeOptions();
  bOpts.overLANOverride = [](const PeerId&) { return false; };  // an internet pairing
  TestNode b(bOpts, "orvella");
  auto code = b->StartSharingWithCode({}, "");
  ASSERT_TRUE(code);
  b->OpenForPairing();
  ASSERT_TRUE(testsupport::connectNodes(*a, *b));
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  auto paired = a->Pair(ctx, b->ID(), *code);
  cancel();
  ASSERT_TRUE(paired) << paired.error().message();
  ASSERT_TRUE(b->isPendingConfirm(a->ID()));

  // The answer carries nothing but the two flags.
  {
    auto s = openTo(*a, b->ID(), kProtoHeartbeat);
    ASSERT_TRUE(s);
    ASSERT_TRUE(writeHeartbeat(s->io(), a->presence().own()));
    EXPECT_EQ(readRawFrame(s->io()), R"({"paused":false,"awaitingConfirm":true})");
    s->close();
  }

  a->SendHeartbeats(Context::background());
  ASSERT_TRUE(waitFor([&] { return a->AwaitingConfirm(b->ID()); }));
  EXPECT_TRUE(rowOf(*a, b->ID())->AwaitingConfirm);
  EXPECT_EQ(rowOf(*a, b->ID())->LastBeatUnix, 0);  // nothing else of the answer is recorded
  EXPECT_FALSE(logs.matching("pair: initiator self=" + logPeer(a->ID()) +
                             " peer=" + logPeer(b->ID()) +
                             " → reached, but it hasn't confirmed the Tunnel Code yet")
                   .empty());

  ASSERT_TRUE(b->ConfirmPairing(a->ID()));
  a->SendHeartbeats(Context::background());
  ASSERT_TRUE(waitFor([&] { return !a->AwaitingConfirm(b->ID()); }));
  EXPECT_GT(rowOf(*a, b->ID())->LastBeatUnix, 0);
}

TEST(Heartbeat, AwaitingStateClearsWithANormalHeartbeat) {
  TestNode a;
  const PeerId other = testsupport::peerFromSeedByte(7);
  a->pinWith(other, {.name = "other"});
  a->presence().noteAwaitingConfirm(other);
  EXPECT_TRUE(a->AwaitingConfirm(other));
  a->presence().record(other, Heartbeat{});
  EXPECT_FALSE(a->AwaitingConfirm(other));
  a->presence().noteAwaitingConfirm(other);
  EXPECT_TRUE(a->AwaitingConfirm(other));
  a->presence().clearAwaitingConfirm(other);
  EXPECT_FALSE(a->AwaitingConfirm(other));
}

TEST(Heartbeat, CloseDoesNotWaitOutASilentDevice) {
  PairedNodes n;
  // B takes the heartbeat and never answers; it lets go when the connection dies.
  std::atomic<bool> taken{false};
  n.b->host().setBlockingStreamHandler(std::string(kProtoHeartbeat), [&](p2p::StreamPtr raw) {
    p2p::BlockingStream io(raw);
    io.setReadDeadline(std::chrono::steady_clock::now() + 20s);
    (void)readHeartbeat(io);
    taken = true;
    uint8_t byte;
    (void)io.readSome(std::span<uint8_t>(&byte, 1));
  });
  n.a->SendHeartbeats(Context::background());
  ASSERT_TRUE(waitFor([&] { return taken.load(); }));

  // The exchange would wait 10 s for its answer; closing must end it, and must wait for
  // it, rather than leave it to touch a node that is gone.
  const auto start = std::chrono::steady_clock::now();
  n.a.node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(UnpairedDevice, GetsNoAnswerOnAnyProtocol) {
  TestNode a, b;
  b->OpenForPairing();  // lets the unpaired device connect at all
  ASSERT_TRUE(testsupport::connectNodes(*a, *b));
  std::atomic<int> notices{0};
  b->SetOnUpdateNotice([&](auto&, auto&, auto&, auto&) { notices++; });

  {
    auto s = openTo(*a, b->ID(), kProtoHeartbeat);
    ASSERT_TRUE(s);
    ASSERT_TRUE(writeHeartbeat(s->io(), a->presence().own()));
    EXPECT_FALSE(readHeartbeat(s->io()));
  }
  // Were the frame read, "bye" would be answered with "done".
  EXPECT_EQ(askSync(*a, b->ID(), {frame("bye")}), "no answer");
  sendNotice(
      *a, b->ID(),
      nlohmann::json{{"latest", "9.0"}, {"current", "1.0"}, {"notes", ""}, {"url", ""}}.dump());
  EXPECT_EQ(notices.load(), 0);
  EXPECT_TRUE(b->ListPaired().empty());
}

TEST(UpdateNotice, FromPairedDeviceReachesTheCallback) {
  PairedNodes n;
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  n.b->SetOnUpdateNotice([&](const std::string& latest, const std::string& current,
                             const std::string& notes, const std::string& url) {
    std::lock_guard lock(mu);
    got.push_back({latest, current, notes, url});
  });
  // Broken notices are dropped without a call; each exchange ends before the next begins.
  sendNotice(*n.a, n.b->ID(), "{not json");
  sendNotice(*n.a, n.b->ID(), R"({"latest":5})");
  sendNotice(*n.a, n.b->ID(),
             nlohmann::json{{"latest", "4.21.0"},
                            {"current", "4.20.57"},
                            {"notes", "Faster sync"},
                            {"url", "https://example.invalid/u"}}
                 .dump());
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"4.21.0", "4.20.57", "Faster sync",
                                              "https://example.invalid/u"}));
}

TEST(CollabSync, ResponderAnswersAndRefuses) {
  PairedNodes n;
  auto exchange = [&](const std::vector<syncCtl>& frames, std::string_view raw = {}) {
    return askSync(*n.a, n.b->ID(), frames, raw);
  };
  const std::string content(5000, 'x');
  syncCtl push = frame("push");
  push.Rel = "a.txt";
  push.Size = 5000;
  ShareRequest request;
  request.name = "Docs";
  const syncCtl shareNoId = frame("share-request", shareRequestJSON(request));
  request.pairId = "p1";
  const syncCtl shareWithId = frame("share-request", shareRequestJSON(request));
  ShareResult result;
  result.pairId = "p1";
  const syncCtl resultWithId = frame("share-result", shareResultJSON(result));
  const syncCtl lock = frame("lock-acquire", lockMsgJSON(LockMsg{"p1", "a.txt", "A"}));
  syncCtl manifest = frame("manifest-req");
  manifest.Root = "/any";

  EXPECT_EQ(exchange({push, frame("delete"), frame("bye")}, content), R"({"t":"done"})");
  EXPECT_EQ(exchange({shareNoId}), "no answer");
  EXPECT_EQ(exchange({frame("share-request")}), "no answer");
  EXPECT_EQ(exchange({shareWithId}), R"({"t":"share-ack"})");
  EXPECT_EQ(exchange({resultWithId}), R"({"t":"share-ack"})");
  EXPECT_EQ(exchange({lock}), R"({"t":"share-ack"})");
  EXPECT_EQ(exchange({manifest}), "no answer");
  EXPECT_EQ(exchange({frame("mystery")}), "no answer");

  // Serving is paused on this device: refused like an unpaired one.
  n.b->Pause();
  EXPECT_EQ(exchange({frame("bye")}), "no answer");
}

TEST(LinkLines, SummariesAndDeviceStates) {
  LogCapture logs;
  TestNode a, b;
  a->pinWith(b->ID(), {.name = "B"});
  b->pinWith(a->ID(), {.name = "A"});
  const std::string peerB = logPeer(b->ID());

  // Paired but never connected: nothing to say.
  a->logLinkSummaries();
  EXPECT_TRUE(logs.matching("link: ").empty());

  ASSERT_TRUE(testsupport::connectNodes(*a, *b));
  ASSERT_TRUE(waitFor([&] {
    return !logs.matching("device: …" + peerB +
                          " state disconnected → connected(direct) "
                          "reason=link-opened")
                .empty();
  }));
  EXPECT_FALSE(logs.matching("conn: CONNECTED    peer=" + peerB + " dir=outbound").empty());

  a->logLinkSummaries();
  auto up = logs.matching("link: peer=" + peerB +
                          " path=direct limited=false transport=TCP "
                          "conns=1 (direct=1, relayed=0, limited=0) rtt=");
  EXPECT_EQ(up.size(), 1u);
  a->logLinkSummaries();  // unchanged: not repeated
  EXPECT_EQ(logs.matching("link: peer=").size(), 1u);

  ASSERT_TRUE(a->closePeerBecause(b->ID(), "user-disconnect"));
  ASSERT_TRUE(waitFor([&] { return a->liveConns(b->ID()).empty(); }));
  ASSERT_TRUE(waitFor([&] {
    return !logs.matching("device: …" + peerB +
                          " state connected(direct) → disconnected "
                          "reason=last-link-closed-by-pylon(user-disconnect)")
                .empty();
  }));
  EXPECT_FALSE(logs.matching("conn: DISCONNECTED peer=" + peerB).empty());
  EXPECT_FALSE(logs.matching("reason=closed-by-pylon(user-disconnect)").empty());

  a->logLinkSummaries();
  a->logLinkSummaries();
  EXPECT_EQ(logs.matching("link: peer=" + peerB + " path=none (no connection)").size(), 1u);

  // The other side saw a closing it did not cause.
  ASSERT_TRUE(
      waitFor([&] { return !logs.matching("reason=last-link-closed-not-by-pylon").empty(); }));
}

TEST(SessionLog, HeaderAndStartupSummary) {
  TestNode a;
  a->SetVersion("");
  const std::string self = a->ID().toBase58();
  EXPECT_EQ(a->SessionHeader("startup"),
            "session: app=- peer=" + self + " tz=" + tzOffsetText() + " paired=[] reason=startup");

  const PeerId p1 = testsupport::peerFromSeedByte(1), p2 = testsupport::peerFromSeedByte(2);
  a->pinWith(p1, {.name = "Zed"});
  a->pinWith(p2, {.name = ""});
  a->SetSupportIdentity("2.1.0", "app-123");
  std::vector<std::string> rows = {p1.toBase58() + ":Zed", p2.toBase58() + ":" + shortPeer(p2)};
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(a->SessionHeader("network-change"),
            "session: app=2.1.0 appid=app-123 peer=" + self + " tz=" + tzOffsetText() +
                " paired=[" + rows[0] + "," + rows[1] + "] reason=network-change");

  const std::string summary = a->StartupSummary();
  EXPECT_EQ(summary.rfind("pylon started — id …" + logPeer(a->ID()) + " (" + self +
                              "), listening on [/ip4/127.0.0.1/tcp/",
                          0),
            0u)
      << summary;
}

}  // namespace
}  // namespace core
