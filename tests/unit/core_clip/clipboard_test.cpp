// Clipboard items between two real nodes on loopback: delivery and receipts, shadows of
// items too big for one frame, refusals, a receiver that stops reading, and the outbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/clip/clip_frame.hpp"
#include "core/clip/clip_rules.hpp"
#include "core/log/corrlog.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/core_clip/clip_test_util.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cliptest::imageItem;
using cliptest::pattern;
using cliptest::textItem;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::TestNode;

// Runs whole clipboard transfers between two nodes in one process and checks them from both ends.
// ClipPair pairs and connects the nodes, then records what its callbacks deliver; a test sends
// through it and compares the returned status, the received items, the progress events and the log
// lines. Work on the receiving side runs on other threads, so where the sender's return does not
// prove that a line has been written, the tests wait for it. Each ClipPair has its own nodes and
// outbox.
p2p::Bytes readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return p2p::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gathers values that node callbacks hand over from their threads. all() returns a copy made under
// the lock, so a test can walk the result while more values arrive.
template <class T>
class Collected {
 public:
  void add(const T& v) {
    std::lock_guard lock(mu_);
    items_.push_back(v);
  }
  std::vector<T> all() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  // Mutable so that the const all() can lock it.
  mutable std::mutex mu_;
  std::vector<T> items_;
};

// Sets the two clipboard time limits. Its callers shorten one of them and pass 0ms for the other.
NodeOptions withSeams(std::chrono::milliseconds writeIdle, std::chrono::milliseconds receiptWait) {
  NodeOptions o = testsupport::loopbackNodeOptions();
  o.clipWriteIdle = writeIdle;
  o.clipReceiptWait = receiptWait;
  return o;
}

// A sender and a receiver, paired both ways (unless told otherwise) and connected, with
// the receiver's items and both sides' progress recorded.
struct ClipPair {
  // Members are built in order and destroyed in reverse, so declaring the capture first makes it
  // cover both nodes from their start to their end.
  LogCapture logs;
  TestNode a, b;
  Collected<ClipboardItem> received;
  Collected<TransferProgress> sentEvents, recvEvents;

  // With receiverPinsSender false only the sender knows the other side. The receiver then has to
  // dial, since the sender is the one able to accept.
  explicit ClipPair(NodeOptions senderOpts = testsupport::loopbackNodeOptions(),
                    bool receiverPinsSender = true)
      : a(std::move(senderOpts)) {
    a->pinWith(b->ID(), {.name = "B"});
    if (receiverPinsSender) b->pinWith(a->ID(), {.name = "A"});
    // An inbound connection needs a pairing on the accepting side.
    EXPECT_TRUE(receiverPinsSender ? testsupport::connectNodes(*a, *b)
                                   : testsupport::connectNodes(*b, *a));
    // The accepting side learns of the connection a moment after the dialling side.
    EXPECT_TRUE(
        testsupport::waitFor([&] { return a->IsConnected(b->ID()) && b->IsConnected(a->ID()); }));
    // The callbacks keep a pointer to this object, so a ClipPair must stay where it was built; the
    // tests hold it as a local and pass it by reference.
    b->SetOnClipboard([this](const ClipboardItem& it) { received.add(it); });
    a->SetOnTransferProgress([this](const TransferProgress& e) { sentEvents.add(e); });
    b->SetOnTransferProgress([this](const TransferProgress& e) { recvEvents.add(e); });
  }

  // Returns when the transfer is settled, which includes the wait for a receipt.
  p2p::Status send(ClipboardItem item) {
    return a->ShareClipboardTo(b->ID().toBase58(), std::move(item));
  }

  // The start of the sender's info line about an item with this key.
  std::string sendLine(const ClipboardItem& it) const {
    // Ends at the arrow so that a test can append the outcome it expects. The key contains the
    // correlation ID, so the item passed in must already have one if the sender would otherwise
    // choose it.
    return "clip: send " + clipKey(it) + " from=" + logPeer(a.node->ID()) +
           " to=" + logPeer(b.node->ID()) + " → ";
  }
  std::string recvRefusal() const {
    return "clip: recv REFUSED from=" + logPeer(a.node->ID()) + " to=" + logPeer(b.node->ID());
  }

  // Downloads an offered file from the sender to the receiver, the opposite way to the clipboard
  // item. The 20 s limit keeps a stuck transfer from hanging the test.
  p2p::Result<std::string> fetch(const ClipFile& f, const std::string& dest) {
    auto [ctx, cancel] = Context::background().withTimeout(20s);
    auto r = b->FetchFile(ctx, a->ID().toBase58(), f.id, f.name, f.isDir, dest);
    cancel();
    return r;
  }

  std::string outbox() const { return a.dir.path() + "/state/clip-outbox"; }
};

void expectEvent(const TransferProgress& e, const std::string& name, const std::string& dir,
                 int64_t sent, int64_t total, bool done, bool ok) {
  EXPECT_EQ(e.Name, name);
  EXPECT_EQ(e.Dir, dir);
  EXPECT_EQ(e.Sent, sent);
  EXPECT_EQ(e.Total, total);
  EXPECT_EQ(e.Done, done);
  EXPECT_EQ(e.OK, ok);
}

TEST(Clipboard, TextArrivesWithItsSenderAndCorrelationId) {
  ClipPair p;
  ASSERT_TRUE(p.send(textItem("hello")));
  ClipboardItem named = textItem("again");
  named.from = "Kitchen";
  named.corrID = "0123456789ab";
  named.unix = 1714572202;
  ASSERT_TRUE(p.send(named));

  // Read without waiting: the receipt goes out only after the receiver's callback has returned, so
  // a confirmed send means the item is already recorded.
  const auto got = p.received.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "text");
  EXPECT_EQ(got[0].text, "hello");
  EXPECT_EQ(got[0].from, "test-host");
  // The peer ID is not part of the item's JSON, so the receiving node has to fill it in.
  EXPECT_EQ(got[0].fromPeer, p.a->ID().toBase58());
  EXPECT_TRUE(std::regex_match(got[0].corrID, std::regex("[0-9a-f]{12}"))) << got[0].corrID;
  EXPECT_EQ(got[1].from, "Kitchen");
  EXPECT_EQ(got[1].corrID, "0123456789ab");
  EXPECT_EQ(got[1].unix, 1714572202);

  // Uses the received item, because the sender chose the ID after the test handed its own item
  // over.
  EXPECT_TRUE(p.logs.has(p.sendLine(got[0]) + "DELIVERED"));
  EXPECT_TRUE(p.logs.has("clip: recv " + clipKey(got[0]) + " from=" + logPeer(p.a->ID()) +
                         " to=" + logPeer(p.b->ID())));
  // Small text reports no progress on either side.
  EXPECT_TRUE(p.sentEvents.all().empty());
  EXPECT_TRUE(p.recvEvents.all().empty());
}

TEST(Clipboard, ReceiptOutcomes) {
  struct Case {
    const char* name;
    bool observer;
    // Whether the sender's pairing record lists receipts for the other device. This decides what a
    // missing receipt means: failure if they were promised, success if not.
    bool advertises;
    std::chrono::milliseconds observerDelay;
    bool wantOK;
    const char* wantErr;
    const char* wantWord;
  } cases[] = {
      {"receipt, advertised", true, true, 0ms, true, "", "DELIVERED"},
      {"receipt, not advertised", true, false, 0ms, true, "", "DELIVERED"},
      {"no observer, advertised", false, true, 0ms, false,
       "the other device didn't confirm it arrived",
       "UNCONFIRMED (written in full; the other "
       "device sends receipts and sent none in 300ms)"},
      {"no observer, not advertised", false, false, 0ms, true, "",
       "WRITTEN (no receipt — the other device's Pylon predates it)"},
      {"receipt later than the wait", true, true, 900ms, false,
       "the other device didn't confirm it arrived", "UNCONFIRMED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipPair p(withSeams(0ms, 300ms));
    // Pins the peer again to set its capabilities. The other branch lists a different capability,
    // so the list is filled but lacks receipts.
    p.a->pinWith(p.b->ID(), {.caps = c.advertises ? std::vector<std::string>{"clip_receipt"}
                                                  : std::vector<std::string>{"collab_sync"}});
    if (!c.observer) p.b->SetOnClipboard(nullptr);
    // With no delay the recording callback from ClipPair stays in place. The 900ms delay is three
    // times the receipt wait, so that receipt comes too late.
    if (c.observerDelay > 0ms) {
      p.b->SetOnClipboard(
          [d = c.observerDelay](const ClipboardItem&) { std::this_thread::sleep_for(d); });
    }
    // An image, because even ten bytes of it report progress, while small text reports none.
    const ClipboardItem item = imageItem(pattern(10));
    auto st = p.send(item);
    EXPECT_EQ(bool(st), c.wantOK);
    if (!st) {
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
    EXPECT_TRUE(p.logs.waitFor(std::string(" → ") + c.wantWord));
    const auto ev = p.sentEvents.all();
    ASSERT_FALSE(ev.empty());
    // The total is the length of the encoded frame, which the test does not work out itself, so it
    // is taken from the last event.
    const int64_t n = ev.back().Total;
    expectEvent(ev.front(), "an image", "send", 0, n, false, false);
    // All bytes count as sent in every case; only the final OK flag depends on the receipt.
    expectEvent(ev.back(), "an image", "send", n, n, true, c.wantOK);
  }
}

TEST(Clipboard, LargeInlineImageReportsProgressOnBothSides) {
  ClipPair p;
  const ClipboardItem item = imageItem(pattern(3 << 20));
  ASSERT_TRUE(p.send(item));
  const auto got = p.received.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, item.data);

  const auto sent = p.sentEvents.all();
  ASSERT_GE(sent.size(), 3u);
  const int64_t n = sent.front().Total;
  // Progress counts encoded bytes, and base64 alone makes 4 MiB out of the 3 MiB image.
  EXPECT_GT(n, int64_t(item.data.size()));
  expectEvent(sent.front(), "an image", "send", 0, n, false, false);
  expectEvent(sent.back(), "an image", "send", n, n, true, true);

  // The receiver's progress is named "incoming file" until the item is read.
  const auto recv = p.recvEvents.all();
  ASSERT_GE(recv.size(), 3u);
  expectEvent(recv.front(), "incoming file", "receive", 0, n, false, false);
  // The body is complete here but the item has not been read yet, so the event is full without
  // being done. The real label comes with the final event.
  expectEvent(recv[recv.size() - 2], "incoming file", "receive", n, n, false, false);
  expectEvent(recv.back(), "an image", "receive", n, n, true, true);
  for (const auto* events : {&sent, &recv}) {
    for (size_t i = 1; i < events->size(); i++) EXPECT_GE((*events)[i].Sent, (*events)[i - 1].Sent);
  }
}

TEST(Clipboard, ImageTooBigForOneFrameIsOfferedAsAShadow) {
  ClipPair p;
  // 70 MiB is over the inline limit even before base64 adds a third.
  const ClipboardItem item = imageItem(pattern(70 << 20));
  ASSERT_GT(encodedSizeBound(item), kClipInlineBound);
  ASSERT_TRUE(p.send(item));
  EXPECT_TRUE(p.logs.has("MB encoded bound) — offered as a shadow instead (1 item(s))"));

  const auto got = p.received.all();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, "files");
  ASSERT_EQ(got[0].files.size(), 1u);
  const ClipFile& f = got[0].files[0];
  EXPECT_TRUE(
      std::regex_match(f.name, std::regex(R"(Image \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)")))
      << f.name;
  EXPECT_TRUE(std::regex_match(f.id, std::regex("[0-9a-f]{32}")));
  // The size of the file itself, not of its encoded form. The receiver learns it without getting
  // any content.
  EXPECT_EQ(f.size, int64_t(item.data.size()));
  EXPECT_TRUE(f.data.empty());
  EXPECT_FALSE(f.isDir);

  // The payload waits, private, in the outbox folder of the item.
  const std::string folder = p.outbox() + "/" + got[0].corrID;
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/" + f.name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir dest;
  // The ID from the offer is enough to get the bytes, which must match the original image.
  auto path = p.fetch(f, dest.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(readFileBytes(*path), item.data);
}

TEST(Clipboard, FilesGoInlineOrAsShadowsByTheirSize) {
  // An entry that is already an offer: it has an ID and a size but no data. It must pass through
  // unchanged, with nothing written to the outbox.
  const ClipFile offered{"Movie.mov", false, {}, "00112233445566778899aabbccddeeff", 123};
  struct Entry {
    ClipFile file;
    std::string wantName;  // the name the receiver sees
    std::string wantPath;  // under the item's outbox folder; empty when inline or passed on
  };
  // In the second case "SMALL.TXT" differs from "small.txt" only in case and would overwrite it on
  // some file systems. It goes into a subfolder named after its position, the fourth, while the
  // receiver still sees the plain name. The payloads use different seeds, so mixed-up files would
  // show.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool wantShadow;
  } cases[] = {
      {"small files travel inline",
       {{{"notes.txt", false, p2p::Bytes{'h', 'i'}, "", 0}, "notes.txt", ""},
        {{"Folder", true, pattern(1000), "", 0}, "Folder", ""}},
       false},
      {"a big one turns every entry into a shadow",
       {{{"small.txt", false, pattern(10, 1), "", 0}, "small.txt", "small.txt"},
        {offered, "Movie.mov", ""},
        {{"../../big.bin", false, pattern(48 << 20, 2), "", 0}, "big.bin", "big.bin"},
        {{"sub/SMALL.TXT", true, pattern(20, 3), "", 0}, "SMALL.TXT", "4/SMALL.TXT"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipPair p;
    ClipboardItem item;
    item.kind = "files";
    for (const auto& e : c.entries) item.files.push_back(e.file);
    ASSERT_TRUE(p.send(item));
    const auto got = p.received.all();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].files.size(), c.entries.size());
    const std::string folder = p.outbox() + "/" + got[0].corrID;
    for (size_t i = 0; i < c.entries.size(); i++) {
      SCOPED_TRACE(i);
      const ClipFile& want = c.entries[i].file;
      const ClipFile& f = got[0].files[i];
      EXPECT_EQ(f.name, c.entries[i].wantName);
      EXPECT_EQ(f.isDir, want.isDir);
      // Inline entries carry their bytes and no ID; shadows are the reverse, as the checks further
      // down show.
      if (!c.wantShadow) {
        EXPECT_EQ(f.data, want.data);
        EXPECT_TRUE(f.id.empty());
        continue;
      }
      EXPECT_TRUE(f.data.empty());
      // In a shadow case an empty path marks the entry that was passed on, so its ID and size must
      // be the ones it came with.
      if (c.entries[i].wantPath.empty()) {
        EXPECT_EQ(f.id, want.id);
        EXPECT_EQ(f.size, want.size);
        continue;
      }
      EXPECT_EQ(f.size, int64_t(want.data.size()));
      // Checks the file on disk first, then the same bytes through a fetch.
      EXPECT_EQ(readFileBytes(folder + "/" + c.entries[i].wantPath), want.data);
      if (f.isDir) continue;  // its content would be a zip archive to unpack
      TempDir dest;
      auto path = p.fetch(f, dest.path());
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(readFileBytes(*path), want.data);
    }
    // The name with ".." elements was written inside the item's folder, not beside it.
    EXPECT_FALSE(fs::exists(p.a.dir.path() + "/state/big.bin"));
    EXPECT_FALSE(fs::exists(p.outbox() + "/big.bin"));
  }
}

TEST(Clipboard, RefusedBeforeAnyStreamWhenTooBig) {
  struct Case {
    const char* name;
    size_t size;
    const char* wantErr;
    const char* wantLog;
  } cases[] = {
      {"one byte over the frame", (64u << 20) + 1,
       "too big to send in one go — the other device accepts up to 64 MB at a time",
       "and no shadow could be made: only images and files can be offered as a shadow"},
      {"one byte over the item limit", (128u << 20) + 1,
       "clipboard item too large (134217729 bytes; max 134217728)",
       "→ REFUSED too large (max 134217728)"},
  };
  // One pair serves both cases, so the checks after the loop cover both: nothing arrived and the
  // receiver logged no clipboard traffic.
  ClipPair p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = p.send(textItem(std::string(c.size, 'x')));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantErr);
    EXPECT_TRUE(p.logs.has(c.wantLog));
  }
  EXPECT_TRUE(p.logs.has("MB encoded; it accepts 64 MB) — no stream opened"));
  EXPECT_TRUE(p.received.all().empty());
  EXPECT_FALSE(p.logs.has("clip: recv"));
}

TEST(Clipboard, PausesAndPairingDecideBeforeAnythingMoves) {
  struct Case {
    const char* name;
    // Runs after the two nodes are connected, so each case changes a live connection.
    std::function<void(ClipPair&)> setup;
    bool receiverPinsSender;
    // A pause on the sending side is not an error: the send reports success although nothing
    // leaves the device.
    bool wantOK;
    std::string wantErr;  // for the sender when it is not refused by the receiver
    std::string wantLog;  // after the refusal line prefix of that side
  } cases[] = {
      {"clipboard paused here", [](ClipPair& p) { p.a->SetClipboardPaused(true); }, true, true, "",
       "SKIPPED reason=paused (clipboard sharing paused on this device)"},
      {"serving paused here", [](ClipPair& p) { p.a->Pause(); }, true, true, "",
       "SKIPPED (paused)"},
      {"not paired here", [](ClipPair& p) { (void)p.a->Unpair(p.b->ID()); }, true, false,
       "device not connected", "FAILED not connected (paired=false)"},
      {"clipboard paused there", [](ClipPair& p) { p.b->SetClipboardPaused(true); }, true, false,
       "", " reason=paused (clipboard sharing paused on this device)"},
      {"serving paused there", [](ClipPair& p) { p.b->Pause(); }, true, false, "",
       " reason=paused"},
      {"not paired there", [](ClipPair&) {}, false, false, "", " reason=not-paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipPair p(testsupport::loopbackNodeOptions(), c.receiverPinsSender);
    c.setup(p);
    const ClipboardItem item = textItem("secret");
    auto st = p.send(item);
    EXPECT_EQ(bool(st), c.wantOK);
    EXPECT_TRUE(p.received.all().empty());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
    // True when the sender decided by itself, either by skipping or by failing with its own error.
    // The receiver must then have seen nothing. In the other branch the receiver refused, and the
    // sender only notices a reset.
    if (c.wantOK || !c.wantErr.empty()) {
      EXPECT_TRUE(p.logs.has(c.wantLog)) << c.wantLog;
      EXPECT_FALSE(p.logs.has("clip: recv"));
    } else {
      // The reset reaches the sender while it opens, writes or waits, as timing has it.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("reset"), std::string::npos) << st.error().message();
      EXPECT_TRUE(p.logs.waitFor(p.recvRefusal() + c.wantLog));
    }
  }
}

TEST(Clipboard, ThirtyFirstItemWithinAMinuteIsRefused) {
  ClipPair p;
  // The limit is kept by the receiver and counts real time, so these sends have to finish within
  // one minute for the next one to be refused.
  for (int i = 0; i < 30; i++) ASSERT_TRUE(p.send(textItem("item " + std::to_string(i)))) << i;
  for (int i = 0; i < 2; i++) {
    auto st = p.send(textItem("one too many"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("reset"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(p.received.all().size(), 30u);
  // Each refusal writes this line, so there must be two, while the line checked below is muted
  // after the first. The receiver logs on its own time, hence the wait.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return p.logs.matching("→ REFUSED (rate limit)").size() == 2; }));
  // The info line is written once per 30 seconds.
  EXPECT_EQ(
      p.logs.matching(p.recvRefusal() + " reason=rate-limit (further refusals muted 30s)").size(),
      1u);
}

TEST(Clipboard, FrameHeaderOverTheCapIsRefusedBeforeTheBody) {
  ClipPair p;
  // The time limit is for opening the stream only; the deadline on the stream is cleared before
  // anything is written.
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  auto s = p.a->openStream(ctx, p.b->ID(), kProtoClipboard);
  cancel();
  ASSERT_TRUE(s) << s.error().message();
  (*s)->io().setDeadline({});
  // Only the header goes out: a receiver that waited for the body would wait for good.
  ASSERT_TRUE((*s)->io().writeAll(clipFrameHeader(kClipFrameCap + 1)));
  EXPECT_TRUE(p.logs.waitFor("clip: recv FAILED from=" + logPeer(p.a->ID()) +
                             " to=" + logPeer(p.b->ID()) + ": clipboard frame too large"));
  (*s)->io().setReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t byte;
  auto n = (*s)->io().readSome(std::span(&byte, 1));
  ASSERT_FALSE(n);
  // Neither a clean end nor the 5 s read deadline counts: the receiver has to abort the stream.
  EXPECT_FALSE(n.error().is(p2p::ErrorKind::kEndOfStream)) << n.error().message();
  EXPECT_FALSE(n.error().is(p2p::ErrorKind::kTimeout)) << n.error().message();
  // The refusal comes before the receiver announces a start, so no progress appears.
  EXPECT_TRUE(p.recvEvents.all().empty());
}

TEST(Clipboard, ReceiverThatStopsReadingFailsTheSend) {
  // Outlives the nodes: the stalled handler may still be waking up when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared, because the handler keeps its own reference and may outlive this function's locals.
  auto gate = std::make_shared<Gate>();
  ClipPair p(withSeams(300ms, 0ms));
  // The receiver takes the stream and never reads from it.
  p.b->host().setBlockingStreamHandler(std::string(kProtoClipboard), [gate](p2p::StreamPtr s) {
    std::unique_lock lock(gate->mu);
    // The 10 s limit lets the handler finish even if the gate is never opened.
    gate->cv.wait_for(lock, 10s, [&] { return gate->open; });
    p2p::BlockingStream(s).reset();
  });
  // Must be larger than what the stream and the sockets can buffer, or the write would complete
  // and nothing would stall.
  ClipboardItem item = imageItem(pattern(8 << 20));
  // A fixed ID, since no received copy exists from which to build the expected log line.
  item.corrID = "5a5a5a5a5a5a";
  const auto started = std::chrono::steady_clock::now();
  auto st = p.send(item);
  {
    // Opened before the first assertion, so a failing check does not leave the handler waiting.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "the other device stopped receiving (nothing moved for 300ms): "))
      << st.error().message();
  EXPECT_TRUE(st.error().is(p2p::ErrorKind::kTimeout));
  // Well below the handler's 10 s, so the idle limit ended the send and not the handler's reset.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(p.logs.has(p.sendLine(item) + "FAILED writing after "));
  const auto ev = p.sentEvents.all();
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(ev.back().Done);
  EXPECT_FALSE(ev.back().OK);
  EXPECT_LT(ev.back().Sent, ev.back().Total);
}

TEST(Clipboard, OutboxFoldersExpireAfterADay) {
  TestNode n;
  const std::string outbox = n.dir.path() + "/state/clip-outbox";
  // Creates an outbox folder that looks as old as asked. An ASSERT inside a lambda leaves only the
  // lambda, not the test.
  auto makeFolder = [&](const std::string& name, std::chrono::hours age) {
    fs::create_directories(outbox + "/" + name);
    std::ofstream(outbox + "/" + name + "/payload.bin") << "x";
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    // Has to come last: creating the payload sets the folder's modification time to now.
    ASSERT_EQ(::utimes((outbox + "/" + name).c_str(), tv), 0);
  };
  LogCapture logs;
  makeFolder("old", 25h);
  makeFolder("fresh", 23h);
  // Only the folder aged 25 h is past the 24 h limit; the one aged 23 h stays.
  EXPECT_EQ(n->pruneClipOutbox(), 1);
  EXPECT_FALSE(fs::exists(outbox + "/old"));
  EXPECT_TRUE(fs::exists(outbox + "/fresh/payload.bin"));
  EXPECT_TRUE(
      logs.has("clip: outbox pruned — 1 expired shadow folder(s) removed (older than 24h0m0s)"));
  // A second run finds nothing more to remove, so the count covers just what that call deleted.
  EXPECT_EQ(n->pruneClipOutbox(), 0);

  // A start prunes too.
  makeFolder("stale", 30h);
  n.restart();
  EXPECT_FALSE(fs::exists(outbox + "/stale"));
  EXPECT_TRUE(fs::exists(outbox + "/fresh"));
}

}  // namespace
}  // namespace core
