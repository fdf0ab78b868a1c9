// Offering and fetching files and folders between two real nodes on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/xfer/offers.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/core_xfer/xfer_test_util.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using namespace xfertest;
using testsupport::TempDir;
using testsupport::TestNode;
using testsupport::waitFor;

// Collects info and debug lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    setInfoLogHook([this](std::string_view m) { add(m); });
    setDebugLogHook([this](std::string_view m) { add(m); });
  }
  ~LogCapture() {
    setInfoLogHook(nullptr);
    setDebugLogHook(nullptr);
  }
  bool has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool waitFor(std::string_view needle) const {
    return testsupport::waitFor([&] { return has(needle); });
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void add(std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Recorder {
 public:
  Node::TransferProgressFn fn() {
    return [this](const TransferProgress& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<TransferProgress> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<TransferProgress> events_;
};

// An owner and a fetcher, paired both ways and connected, with their progress recorded.
struct Pair {
  LogCapture logs;
  Recorder sent, received;
  TempDir files;
  TestNode owner, fetcher;

  Pair() {
    owner->pinWith(fetcher->ID(), {.name = "F"});
    fetcher->pinWith(owner->ID(), {.name = "O"});
    EXPECT_TRUE(testsupport::connectNodes(*fetcher, *owner));
    owner->SetOnTransferProgress(sent.fn());
    fetcher->SetOnTransferProgress(received.fn());
  }
  p2p::Result<std::string> fetch(const OfferInfo& o, const std::string& dest) {
    return fetchId(o.id, o.name, o.isDir, dest);
  }
  p2p::Result<std::string> fetchId(const std::string& id, const std::string& name, bool isDir,
                                   const std::string& dest) {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto r = fetcher->FetchFile(ctx, owner->ID().toBase58(), id, name, isDir, dest);
    cancel();
    return r;
  }
  // The start of the owner's info lines about this pair.
  std::string sendLine(const std::string& id) const {
    return "xfer: send id=" + xferKey(id) + " from=" + logPeer(owner.node->ID()) +
           " to=" + logPeer(fetcher.node->ID());
  }
  std::string offersFile() const { return owner.dir.path() + "/state/offers.json"; }
};

// Checks the shape every transfer's progress has: starts at `from`, grows by at most one
// piece, and ends with one final event.
void expectProgress(const std::vector<TransferProgress>& ev, const PeerId& peer,
                    const std::string& name, const std::string& dir, int64_t from, int64_t total) {
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().Sent, from);
  for (size_t i = 0; i < ev.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].Peer, peer);
    EXPECT_EQ(ev[i].Name, name);
    EXPECT_EQ(ev[i].Dir, dir);
    EXPECT_EQ(ev[i].Total, total);
    EXPECT_EQ(ev[i].Done, i + 1 == ev.size());
    if (i > 0) {
      EXPECT_GE(ev[i].Sent, ev[i - 1].Sent);
      EXPECT_LE(ev[i].Sent - ev[i - 1].Sent, 262144);
    }
  }
  EXPECT_EQ(ev.back().Sent, total);
  EXPECT_TRUE(ev.back().OK);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileFetch, FetchesAFileWithProgressOnBothSides) {
  Pair p;
  const std::string content = pattern((1 << 20) + 123);
  const std::string src = p.files.file("src/report.pdf");
  writeText(src, content);
  auto offer = p.owner->OfferFile(src);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_TRUE(validOfferId(offer->id)) << offer->id;
  EXPECT_EQ(offer->name, "report.pdf");
  EXPECT_EQ(offer->size, int64_t(content.size()));
  EXPECT_FALSE(offer->isDir);
  EXPECT_NE(readText(p.offersFile()).find("\"id\": \"" + offer->id + "\""), std::string::npos);

  // A leftover of another offer under the same name goes; unrelated files stay.
  const std::string dest = p.files.file("dest/inbox");
  writeText(dest + "/report.pdf.00001111aaaabbbb.part", "stale");
  writeText(dest + "/report.pdf.notes", "mine");

  auto got = p.fetch(*offer, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest + "/report.pdf");
  EXPECT_TRUE(readText(*got) == content);
  EXPECT_EQ(names(dest), (std::vector<std::string>{"report.pdf", "report.pdf.notes"}));

  const int64_t total = int64_t(content.size());
  expectProgress(p.received.events(), p.owner->ID(), "report.pdf", "receive", 0, total);
  ASSERT_TRUE(waitFor([&] {
    auto ev = p.sent.events();
    return !ev.empty() && ev.back().Done;
  }));
  expectProgress(p.sent.events(), p.fetcher->ID(), "report.pdf", "send", 0, total);

  const std::string size = std::to_string(total);
  EXPECT_TRUE(
      p.logs.waitFor(p.sendLine(offer->id) + " size=" + size + " offset=0 dir=false → START"));
  EXPECT_TRUE(
      p.logs.waitFor(p.sendLine(offer->id) + " size=" + size + " sent=" + size + " → WRITTEN"))
      << p.logs.all();
  const std::string recv = "xfer: recv id=" + xferKey(offer->id) +
                           " from=" + logPeer(p.owner->ID()) + " to=" + logPeer(p.fetcher->ID());
  EXPECT_TRUE(p.logs.has(recv + " dir=false → START"));
  EXPECT_TRUE(p.logs.has(recv + " size=" + size + " → OK in ")) << p.logs.all();
}

TEST(FileFetch, ResumesFromThePartialFileAfterTheConnectionIsCut) {
  Pair p;
  const std::string content = pattern((2 << 20) + 77);
  const std::string src = p.files.file("src/movie.mkv");
  writeText(src, content);
  auto offer = p.owner->OfferFile(src);
  ASSERT_TRUE(offer);
  const std::string dest = p.files.file("dest");

  // The first piece to arrive cuts every connection between the two.
  std::atomic<bool> cut{false};
  p.fetcher->SetOnTransferProgress([&](const TransferProgress& e) {
    if (e.Sent > 0 && !e.Done && !cut.exchange(true)) p.fetcher->host().closePeer(p.owner->ID());
  });
  auto first = p.fetch(*offer, dest);
  ASSERT_FALSE(first);
  const std::string partial = partialPath(dest + "/movie.mkv", offer->id);
  ASSERT_TRUE(fs::exists(partial));
  const auto held = int64_t(fs::file_size(partial));
  EXPECT_GT(held, 0);
  EXPECT_LT(held, int64_t(content.size()));
  EXPECT_TRUE(readText(partial) == content.substr(0, size_t(held)));
  EXPECT_FALSE(fs::exists(dest + "/movie.mkv"));

  p.fetcher->SetOnTransferProgress(p.received.fn());
  ASSERT_TRUE(testsupport::connectNodes(*p.fetcher, *p.owner));
  auto second = p.fetch(*offer, dest);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(readText(*second) == content);
  EXPECT_EQ(names(dest), std::vector<std::string>{"movie.mkv"});
  expectProgress(p.received.events(), p.owner->ID(), "movie.mkv", "receive", held,
                 int64_t(content.size()));
  EXPECT_TRUE(p.logs.waitFor(p.sendLine(offer->id) + " size=" + std::to_string(content.size()) +
                             " offset=" + std::to_string(held) + " dir=false → START"))
      << p.logs.all();
}

// The fetcher against an owner that answers as the case says.
TEST(FileFetch, FetcherChecksTheTotalAndKeepsWhatArrived) {
  struct Case {
    const char* name;
    size_t held;     // bytes of the partial file before the fetch
    uint64_t total;  // what the owner announces
    size_t sends;    // bytes the owner sends before closing
    std::string wantErr;
    int64_t wantPartial;  // -1: removed
  } cases[] = {
      {"stream ends short", 100, 1000, 400, "interrupted at 500/1000 bytes — will resume", 500},
      {"stream ends at once", 0, 10, 0, "interrupted at 0/10 bytes — will resume", 0},
      {"total below what is held", 100, 50, 0, "size mismatch — please retry", -1},
      {"total beyond a signed size", 100, uint64_t(1) << 63, 0, "size mismatch — please retry", -1},
  };
  Pair p;
  std::mutex mu;
  const Case* current = nullptr;
  std::string seenId;
  int64_t seenOffset = -1;
  p.owner->host().setBlockingStreamHandler(std::string(kProtoFileFetch), [&](p2p::StreamPtr raw) {
    PeerStream s(std::move(raw));
    uint8_t len[4], off[8], head[8];
    if (!p2p::readFull(s.io(), len)) return;
    std::string id((size_t(len[2]) << 8) | len[3], '\0');
    if (!p2p::readFull(s.io(), std::span(reinterpret_cast<uint8_t*>(id.data()), id.size())) ||
        !p2p::readFull(s.io(), off)) {
      return;
    }
    std::lock_guard lock(mu);
    seenId = id;
    seenOffset = 0;
    for (uint8_t b : off) seenOffset = (seenOffset << 8) | b;
    for (int i = 0; i < 8; i++) head[i] = uint8_t(current->total >> (56 - 8 * i));
    (void)s.io().writeAll(head);
    (void)s.io().writeAll(p2p::asBytes(std::string(current->sends, 'x')));
    s.close();
  });

  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    const std::string partial = partialPath(dest.file("clip.bin"), id);
    if (c.held > 0) writeText(partial, std::string(c.held, 'p'));
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    p.received.clear();
    auto r = p.fetchId(id, "clip.bin", false, dest.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantErr);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seenId, id);
      EXPECT_EQ(seenOffset, int64_t(c.held));
    }
    if (c.wantPartial < 0) {
      EXPECT_FALSE(fs::exists(partial));
    } else {
      EXPECT_EQ(readText(partial), std::string(c.held, 'p') + std::string(c.sends, 'x'));
      auto ev = p.received.events();
      ASSERT_FALSE(ev.empty());
      EXPECT_TRUE(ev.back().Done);
      EXPECT_FALSE(ev.back().OK);
    }
    EXPECT_FALSE(fs::exists(dest.file("clip.bin")));
  }
}

TEST(FileFetch, FolderFetchStartsOverAndReplacesTheEarlierFolder) {
  TmpDirEnv tmp;
  Pair p;
  const std::string big = pattern(300000);
  const std::string folder = p.files.file("src/album");
  writeText(folder + "/a.txt", "alpha");
  writeText(folder + "/sub/b.bin", big);
  writeText(p.files.file("src/private.txt"), "not in the album");
  fs::create_symlink(p.files.file("src/private.txt"), folder + "/link.txt");
  auto offer = p.owner->OfferFile(folder);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->isDir);
  EXPECT_EQ(offer->name, "album");
  EXPECT_EQ(offer->size, int64_t(5 + big.size()));

  // An earlier fetch of the folder, and the partial archive of an interrupted one.
  const std::string dest = p.files.file("dest");
  writeText(dest + "/album/old.txt", "old");
  writeText(partialPath(dest + "/album", offer->id), "half an archive");

  auto got = p.fetch(*offer, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest + "/album");
  EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"album/a.txt", "alpha"},
                                                            {"album/sub/b.bin", big}}));
  auto ev = p.received.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().Sent, 0);
  EXPECT_TRUE(ev.back().Done && ev.back().OK);

  EXPECT_TRUE(p.logs.waitFor(" offset=0 dir=true → START"));
  ASSERT_TRUE(p.logs.waitFor(" → WRITTEN"));
  // The archive made for the fetch is gone once the owner is done with it. (The nodes'
  // own folders live in the temporary folder too.)
  for (const auto& n : names(tmp.path())) EXPECT_FALSE(n.starts_with("ovpylon-")) << n;
}

TEST(FileFetch, RefusedFetchesFailOnBothSides) {
  Pair p;
  const std::string dest = p.files.file("dest");
  std::string shrinkId;
  struct Case {
    const char* name;
    // Makes the offer (or an id) and the situation; returns the offer.
    std::function<OfferInfo()> setup;
    std::string ownerLine;
  } cases[] = {
      {"unknown offer",
       [&] {
         return OfferInfo{"0123456789abcdef0123456789abcdef", "none.txt", 0, false};
       },
       "xfer: send REFUSED from=" + logPeer(p.owner->ID()) + " to=" + logPeer(p.fetcher->ID()) +
           " reason=unknown-or-expired-offer"},
      {"offered file deleted",
       [&] {
         writeText(p.files.file("src/gone.txt"), "gone");
         auto o = p.owner->OfferFile(p.files.file("src/gone.txt"));
         fs::remove(p.files.file("src/gone.txt"));
         return *o;
       },
       " sent=0 → FAILED opening the offered file: "},
      {"file shrank below the partial file",
       [&] {
         writeText(p.files.file("src/shrink.txt"), std::string(1000, 's'));
         auto o = p.owner->OfferFile(p.files.file("src/shrink.txt"));
         shrinkId = o->id;
         writeText(partialPath(dest + "/shrink.txt", o->id), std::string(800, 's'));
         fs::resize_file(p.files.file("src/shrink.txt"), 500);
         return *o;
       },
       " size=500 sent=0 → REFUSED bad resume offset 800"},
      {"owner paused",
       [&] {
         writeText(p.files.file("src/p.txt"), "p");
         auto o = p.owner->OfferFile(p.files.file("src/p.txt"));
         p.owner->Pause();
         return *o;
       },
       "xfer: send REFUSED from=" + logPeer(p.owner->ID()) + " to=" + logPeer(p.fetcher->ID()) +
           " paired=true paused=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferInfo o = c.setup();
    auto r = p.fetch(o, dest);
    EXPECT_FALSE(r);
    EXPECT_TRUE(p.logs.waitFor(c.ownerLine)) << p.logs.all();
    EXPECT_FALSE(fs::exists(dest + "/" + o.name));
  }
  // The refused resume left the partial file for a later attempt.
  EXPECT_EQ(fs::file_size(partialPath(dest + "/shrink.txt", shrinkId)), 800u);
}

TEST(FileFetch, IdTooLongOnBothSides) {
  Pair p;
  const std::string dest = p.files.file("dest");
  auto r = p.fetchId(std::string(65537, 'a'), "x.txt", false, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "id too long");
  EXPECT_FALSE(fs::exists(dest));

  // The owner reads the length first: one over the limit ends the stream at once, the
  // limit itself is read and looked up.
  struct Case {
    uint32_t len;
    std::string ownerLine;
  } cases[] = {
      {65537, "id too long"},
      {65536, "reason=unknown-or-expired-offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto [ctx, cancel] = Context::background().withTimeout(5s);
    auto s = p.fetcher->openStream(ctx, p.owner->ID(), kProtoFileFetch);
    cancel();
    ASSERT_TRUE(s);
    std::string req(4 + c.len + 8, '\0');
    for (int i = 0; i < 4; i++) req[i] = char(c.len >> (24 - 8 * i));
    std::fill(req.begin() + 4, req.begin() + 4 + c.len, 'a');
    (void)(*s)->io().writeAll(p2p::asBytes(req));
    uint8_t one[1];
    (*s)->io().setReadDeadline(Clock::now() + 5s);
    auto n = (*s)->io().readSome(one);
    EXPECT_TRUE(!n || *n == 0);
    EXPECT_TRUE(p.logs.waitFor(c.ownerLine)) << p.logs.all();
    (*s)->reset();
  }
}

TEST(FileFetch, OffersOutliveARestartForADaySinceTheLastFetch) {
  Pair p;
  auto offer = [&](const std::string& name) {
    writeText(p.files.file("src/" + name), name);
    auto o = p.owner->OfferFile(p.files.file("src/" + name));
    EXPECT_TRUE(o);
    return *o;
  };
  const OfferInfo keep = offer("keep.txt"), old = offer("old.txt"), gone = offer("gone.txt");
  fs::remove(p.files.file("src/gone.txt"));

  // Age the offers on disk: one fetched 20 hours ago, one made 25 hours ago.
  const int64_t now = unixSeconds(std::chrono::system_clock::now());
  auto decoded = decodeOffers(readText(p.offersFile()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->offers.size(), 3u);
  for (auto& o : decoded->offers) {
    if (o.ID == keep.id) o.At = now - 20 * 3600;
    if (o.ID == old.id) o.At = now - 25 * 3600;
  }
  ASSERT_TRUE(writeFileAtomic(p.offersFile(), encodeOffers(decoded->offers)));

  const p2p::PeerId ownerID = p.owner->ID();
  p.owner.restart();
  // The fetcher learns of the old connection's end on its own time; a connect before that
  // would find it still there and leave the fetch to a dead link.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return p.fetcher->host().connectedness(ownerID) == p2p::Connectedness::kNotConnected;
  }));
  ASSERT_TRUE(testsupport::connectNodes(*p.fetcher, *p.owner));
  // Loading dropped the expired offer and the one whose file is gone, and said so on disk.
  auto reloaded = decodeOffers(readText(p.offersFile()));
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->offers.size(), 1u);
  EXPECT_EQ(reloaded->offers[0].ID, keep.id);
  EXPECT_EQ(reloaded->offers[0].At, now - 20 * 3600);

  const std::string dest = p.files.file("dest");
  auto got = p.fetch(keep, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readText(*got), "keep.txt");
  // The fetch starts the offer's day again.
  auto after = decodeOffers(readText(p.offersFile()));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->offers.size(), 1u);
  EXPECT_GE(after->offers[0].At, now);

  for (const auto* o : {&old, &gone}) {
    SCOPED_TRACE(o->name);
    EXPECT_FALSE(p.fetch(*o, dest));
  }
  EXPECT_TRUE(p.logs.waitFor("reason=unknown-or-expired-offer"));
}

}  // namespace
}  // namespace core
