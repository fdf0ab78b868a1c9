// The junk drawer on a temporary state folder with a clock the test moves.
#include "app/junk_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/base/statefile.hpp"
#include "core/image/image.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_images.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

std::string asText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Unlike the app tests' helper this makes no folders, so the caller must create them first.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The size of the PNG inside a thumbnail data URI.
std::pair<uint32_t, uint32_t> thumbDims(const std::string& uri) {
  // Every failure, from a wrong prefix to undecodable data, gives {0, 0}, which no expected size
  // equals, so a bad thumbnail fails the comparison and doesn't crash the test.
  const std::string prefix = "data:image/png;base64,";
  if (!uri.starts_with(prefix)) return {0, 0};
  auto png = p2p::base64Decode(uri.substr(prefix.size()));
  if (!png) return {0, 0};
  auto d = core::decodeImage(*png);
  if (!d) return {0, 0};
  return {d->image.width, d->image.height};
}

// The order is the snapshot's own, newest first, so expected lists read backwards from the order
// of the adds.
std::vector<std::string> previews(JunkStore& s) {
  std::vector<std::string> out;
  for (const auto& j : s.Snapshot()) out.push_back(j.preview);
  return out;
}

struct Rig {
  TempDir state;
  // The folder and the clock belong to the rig and outlive each store, so a reopened store finds
  // the old file and sees any time that passed in between.
  std::shared_ptr<testsupport::ManualClock> clock = testsupport::makeManualClock();
  std::unique_ptr<JunkStore> store;
  std::atomic<int> changes{0};

  Rig() { reopen(); }
  void reopen(std::chrono::milliseconds linger = 40ms) {
    // The old store must be gone before the new one loads the same file. Plain assignment would
    // build the new one first and have both alive for a moment.
    store.reset();
    store = std::make_unique<JunkStore>(state.path(), clock, linger);
    // The callback is attached after construction, so loading the stored file does not add to the
    // count.
    store->setOnChange([this] { ++changes; });
  }
  // A files entry whose folder holds one small file, made the way captured files are.
  std::string addLocalFolder(const std::string& name) {
    // The folder lies inside the store's own folder, which is what lets the store delete it along
    // with its entry.
    const std::string folder = core::joinPath(store->dir(), "local-" + name);
    fs::create_directory(folder);
    writeFile(core::joinPath(folder, name + ".txt"), "x");
    store->AddFiles("This PC", folder, {name + ".txt"}, 24);
    return folder;
  }
};

TEST(JunkStore, TheEntryPastTwoHundredGoesWithItsPayload) {
  Rig r;
  const std::string png = asText(testimages::png(testimages::gradient(8, 8)));
  r.store->AddImagePNG("This PC", png, 24);
  const std::string imageFile = r.store->Get(r.store->Snapshot()[0].id)->Path;
  const std::string folder = r.addLocalFolder("second");
  ASSERT_TRUE(fs::exists(imageFile));
  ASSERT_TRUE(imageFile.starts_with(r.store->dir() + "/img-"));
  // The image, the folder and 198 texts make exactly 200, so the drawer is full but nothing has
  // been pushed out yet.
  for (int i = 0; i < 198; ++i) r.store->AddText("This PC", "text " + std::to_string(i), 24);
  EXPECT_EQ(r.store->Snapshot().size(), 200u);
  EXPECT_TRUE(fs::exists(imageFile));

  r.store->AddText("This PC", "the 201st", 24);
  auto items = r.store->Snapshot();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().preview, "the 201st");
  // The image was the oldest and went first, which leaves the folder entry at the back, next in
  // line for the 202nd add.
  EXPECT_EQ(items.back().preview, "second.txt");
  EXPECT_FALSE(fs::exists(imageFile));
  EXPECT_TRUE(fs::exists(folder));

  r.store->AddText("This PC", "the 202nd", 24);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(r.store->dir()));
}

TEST(JunkStore, RepeatsInARowMakeOneEntry) {
  Rig r;
  const std::string png = asText(testimages::png(testimages::gradient(8, 8)));
  r.store->AddText("This PC", "A", 24);
  r.store->AddText("This PC", "A", 24);
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"A"}));
  EXPECT_EQ(r.changes, 1) << "an ignored add is no change";
  r.store->AddText("This PC", "B", 24);
  r.store->AddText("This PC", "A", 24);
  r.store->AddText("Studio", "A", 24);  // the same text from a device is its own entry
  // Text that is only white space is ignored, as are the empty image, the empty file list and the
  // shadow without a peer below.
  r.store->AddText("Studio", " \n\t", 24);
  r.store->AddImagePNG("This PC", png, 24);
  r.store->AddImagePNG("This PC", png, 24);
  r.store->AddImagePNG("This PC", "", 24);
  r.store->AddFiles("This PC", r.store->dir(), {}, 24);
  r.store->AddShadow("Studio", "", "offer", "a.bin", 1, false, 24);
  // Newest first: the image, "A" from Studio, then the local A, B, A. Only a repeat directly after
  // its twin is dropped, so the later local "A" stays.
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"Image", "A", "A", "B", "A"}));
  r.store->Clear();
  EXPECT_TRUE(r.store->Snapshot().empty());
  r.store->AddImagePNG("This PC", png, 24);  // after Clear the last one is forgotten
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"Image"}));
  EXPECT_EQ(fs::directory_entry(r.store->dir()).exists(), true);
  // One file is left in the folder: the image added after Clear.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.store->dir()), fs::directory_iterator()), 1)
      << "Clear removed the earlier image file";
}

TEST(JunkStore, ExpiresAfterItsHoursWithThePayload) {
  Rig r;
  // Zero hours means no expiry. The snapshot reports it as 0, and nextExpiry passes over the
  // entry.
  r.store->AddText("This PC", "forever", 0);
  r.store->AddImagePNG("This PC", asText(testimages::png(testimages::gradient(8, 8))), 24);
  const auto items = r.store->Snapshot();
  // A copy is taken because the path is still needed after the entry is gone.
  const junkItem image = *r.store->Get(items[0].id);
  EXPECT_EQ(items[0].expires, image.When + 24 * 3600);
  EXPECT_EQ(items[1].expires, 0);
  EXPECT_EQ(r.store->nextExpiry(), image.When + 24 * 3600);

  // The edge is tested to the second: at 23:59:59 the entry stays, and at exactly 24 hours it
  // goes.
  r.clock->advance(24h - 1s);
  EXPECT_FALSE(r.store->sweep());
  EXPECT_EQ(r.store->Snapshot().size(), 2u);
  const int before = r.changes;
  r.clock->advance(1s);
  EXPECT_TRUE(r.store->sweep());
  EXPECT_EQ(r.changes, before + 1);
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"forever"}));
  EXPECT_FALSE(fs::exists(image.Path));
  EXPECT_EQ(r.store->nextExpiry(), std::nullopt);

  // Snapshot alone prunes too (without a change callback: the page is being built).
  r.store->AddText("This PC", "short", 1);
  r.clock->advance(1h);
  const int changes = r.changes;
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"forever"}));
  EXPECT_EQ(r.changes, changes);

  // An expired entry still in the file is dropped at load.
  r.store->AddText("This PC", "stored", 2);
  // The first reopen loads the entry while it is still valid; the second comes when its 2 hours
  // are up.
  r.reopen();
  r.clock->advance(2h);
  r.reopen();
  EXPECT_EQ(previews(*r.store), (std::vector<std::string>{"forever"}));
}

TEST(JunkStore, ThumbnailsOfImagesAndOfTheFirstDecodableFile) {
  Rig r;
  r.store->AddImagePNG("Studio", asText(testimages::png(testimages::gradient(4000, 1000))), 24);
  r.store->AddImagePNG("Studio", asText(testimages::png(testimages::gradient(100, 50))), 24);
  const std::string folder = core::joinPath(r.store->dir(), "from-Studio-x");
  fs::create_directory(folder);
  writeFile(core::joinPath(folder, "a.webp"), "RIFF....WEBPVP8 not decodable here");
  writeFile(core::joinPath(folder, "notes.txt"), "hello");
  // The upper-case extension must be recognised too. The search goes past the webp that can't be
  // decoded and the text file before it reaches this one.
  writeFile(core::joinPath(folder, "b.JPG"),
            asText(testimages::jpeg(testimages::gradient(600, 300))));
  r.store->AddFiles("Studio", folder, {"a.webp", "notes.txt", "b.JPG"}, 24);
  r.store->AddFiles("Studio", folder, {"notes.txt"}, 24);
  const auto items = r.store->Snapshot();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].thumb, "");
  // The longer side is brought down to 256 and the shape is kept: 600x300 gives 256x128, and
  // 4000x1000 gives 256x64. The 100x50 image is already small enough and is not enlarged.
  EXPECT_EQ(thumbDims(items[1].thumb), std::make_pair(256u, 128u));
  EXPECT_EQ(items[1].preview, "a.webp, notes.txt, b.JPG");
  EXPECT_EQ(thumbDims(items[2].thumb), std::make_pair(100u, 50u));
  EXPECT_EQ(thumbDims(items[3].thumb), std::make_pair(256u, 64u));
}

TEST(JunkStore, ShadowLifeAcrossARestart) {
  Rig r;
  r.store->AddShadow("Studio", "12D3KooWPeer", "offer-1", "render.mov", 123456789, false, 24);
  auto items = r.store->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].xfer, "shadow");
  EXPECT_EQ(items[0].kind, "files");
  const std::string id = items[0].id;

  r.reopen();
  items = r.store->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].xfer, "shadow") << "a shadow never fetched shows its badge again";
  r.store->SetShadowState(id, "sending");
  EXPECT_EQ(r.store->Snapshot()[0].xfer, "sending");

  // Fetched into a folder outside the junk folder.
  const std::string pulled = core::joinPath(r.state.path(), "pylon-received");
  fs::create_directories(pulled + "/pulled");
  writeFile(pulled + "/pulled/render.mov", "movie");
  // The store gets the full path of the fetched file and splits it into the folder, kept as Path,
  // and the single name.
  r.store->CompleteShadow(id, pulled + "/pulled/render.mov");
  const junkItem done = *r.store->Get(id);
  EXPECT_EQ(done.Path, pulled + "/pulled");
  EXPECT_EQ(done.Names, (std::vector<std::string>{"render.mov"}));
  EXPECT_EQ(done.Preview, "render.mov");
  EXPECT_EQ(done.Xfer, "sent");
  EXPECT_EQ(done.ShadowID, "");
  r.reopen();
  EXPECT_EQ(r.store->Snapshot()[0].xfer, "") << "only the shadow badge is stored";

  // Remove deletes payloads only inside the junk folder, and this file was fetched to a place
  // outside it.
  r.store->Remove(id);
  EXPECT_TRUE(r.store->Snapshot().empty());
  EXPECT_TRUE(fs::exists(pulled + "/pulled/render.mov")) << "a pulled file stays";
}

TEST(JunkStore, StoredFileFormat) {
  Rig r;
  r.store->AddText("This PC", "hello\nworld", 24);
  r.store->AddShadow("Studio", "12D3KooWPeer", "offer-1", "dir", 42, true, 12);
  // This badge must not reach the file: the expected JSON below has no key for it.
  r.store->markXfer(false, "sending");
  struct stat st {};
  ASSERT_EQ(::stat(r.store->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(r.store->dir().c_str(), &st), 0);
  // The folder's mode depends on the umask of whoever runs the test: 022 gives 0755, and 077 gives
  // 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  const std::string text = *core::readSmallFile(r.store->file());
  const auto j = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(j.size(), 2u);
  // IDs and times differ from run to run, so they are taken from the file and put into the
  // expected text. The other values are fixed.
  const std::string id0 = j[0]["id"], id1 = j[1]["id"];
  EXPECT_EQ(id0.size(), 12u);
  // Fields that don't apply are left out, not written empty: the shadow has no text or path, and
  // the text entry has no names or shadow keys.
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"([
    {"id": ")" + id0 + R"(", "kind": "files", "origin": "Studio", "preview": "dir",
     "names": ["dir"], "when": )" + std::to_string(int64_t(j[0]["when"])) +
                                                                    R"(, "ttlHours": 12,
     "shadowID": "offer-1", "shadowPeer": "12D3KooWPeer", "shadowSize": 42, "shadowDir": true},
    {"id": ")" + id1 + R"(", "kind": "text", "origin": "This PC", "text": "hello\nworld",
     "preview": "hello world", "when": )" + std::to_string(int64_t(j[1]["when"])) +
                                                                    R"(, "ttlHours": 24}
  ])");
  EXPECT_EQ(j, want);
  EXPECT_EQ(text, want.dump(2)) << "two-space indentation, keys in this order";
}

TEST(JunkStore, BrokenOrHostileStoredFile) {
  Rig r;
  // Outside the junk folder, named by a stored path that climbs out of it.
  const std::string victim = core::joinPath(r.state.path(), "pylon-state.json");
  writeFile(victim, "{}");
  // The three cases are text that is no JSON, an object where a list belongs, and a list whose
  // items include no entry with an id. Each must load as an empty drawer.
  for (const std::string& text : {std::string("not json"), std::string("{\"id\": 1}"),
                                  std::string("[1, \"x\", {\"kind\": \"text\"}]")}) {
    writeFile(r.store->file(), text);
    r.reopen();
    EXPECT_TRUE(r.store->Snapshot().empty()) << text;
  }
  nlohmann::json list = nlohmann::json::array();
  // The paths are one that climbs out of the junk folder, the folder itself with and without a
  // slash, and its parent. Removing an entry must delete none of them.
  for (const std::string& path : {r.store->dir() + "/../pylon-state.json", r.store->dir(),
                                  r.store->dir() + "/", r.state.path()}) {
    // The list's size before each push gives the ids p0 to p3. A ttlHours of 0 keeps the entries
    // from expiring despite their very early time.
    list.push_back({{"id", "p" + std::to_string(list.size())},
                    {"kind", "files"},
                    {"path", path},
                    {"names", {"x"}},
                    {"when", 1},
                    {"ttlHours", 0}});
  }
  // Wrong types in the other fields don't drop the entry, since its id is usable. With the four
  // above that makes 5.
  list.push_back({{"id", "t"}, {"kind", 7}, {"text", {1, 2}}, {"when", "soon"}});
  writeFile(r.store->file(), list.dump());
  r.reopen();
  EXPECT_EQ(r.store->Snapshot().size(), 5u);
  r.store->Remove("p0");
  r.store->Clear();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(r.store->dir()));
}

TEST(JunkStore, TransferBadgesMarkTheNewestOfTheirSide) {
  Rig r;
  r.store->AddImagePNG("This PC", asText(testimages::png(testimages::gradient(8, 8))), 24);
  r.clock->advance(1s);
  r.store->AddText("This PC", "local text", 24);  // never an outgoing transfer
  r.store->AddText("Studio", "received first", 24);
  r.store->AddText("Studio", "received second", 24);  // same second: nearer the front wins
  // True marks the newest entry that could have been sent from here, passing over local text;
  // false marks the newest received one.
  r.store->markXfer(true, "sending");
  r.store->markXfer(false, "sent");
  auto badge = [&](const std::string& preview) {
    for (const auto& j : r.store->Snapshot()) {
      if (j.preview == preview) return j.xfer;
    }
    // A missing entry answers "?", so it can't be mistaken for one without a badge.
    return std::string("?");
  };
  EXPECT_EQ(badge("Image"), "sending");
  EXPECT_EQ(badge("received second"), "sent");
  EXPECT_EQ(badge("received first"), "");
  EXPECT_EQ(badge("local text"), "");
  // The test doesn't move its clock here: the 40 ms linger runs in real time.
  EXPECT_TRUE(testsupport::waitFor([&] { return badge("received second").empty(); }, 5s));
  EXPECT_EQ(badge("Image"), "sending") << "a sending badge stays";
  r.store->markXfer(true, "failed");
  r.store->markXfer(true, "sending");  // a new send before the failed badge went
  // The wait is well past the 40 ms linger, so the timer of the earlier "failed" badge has run out
  // and must have left the newer one alone.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(badge("Image"), "sending");
}

TEST(JunkPreview, TextAndFiles) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"  one\n\ntwo\t three  ", "one two three"},
      {"\r\n", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipPreview(c.text), c.want) << c.text;
  std::string greek;
  // Each of these letters takes two bytes in UTF-8, so 201 of them are 402 bytes. Cutting at 200
  // bytes would keep only 100 letters.
  for (int i = 0; i < 201; ++i) greek += "\u03bb";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\u03bb";
  EXPECT_EQ(clipPreview(greek), cut + "\u2026") << "characters, not bytes";

  EXPECT_EQ(filesPreview({"a"}), "a");
  EXPECT_EQ(filesPreview({"a", "b", "c", "d"}), "a, b, c, d");
  // Up to four names are listed; from the fifth on only the count is shown.
  EXPECT_EQ(filesPreview({"a", "b", "c", "d", "e"}), "5 items");
  EXPECT_EQ(imgKey("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace app
