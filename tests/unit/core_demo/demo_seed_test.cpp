/*
 * Checks the files that fill a demo state directory: settings, activity history, saved items and
 * one picture. The fixture fixes both the time zone and the clock, so times can be written as
 * minutes after local midnight and compared exactly. The JSON is read back with its key order
 * kept, because several tests compare that order too. The last test checks the PNG encoder on its
 * own by decoding its output with libpng.
 */
#include "core/demo/demo_seed.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/demo/demo_masks.hpp"
#include "core/image/png_encode.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace core {
namespace {

using nlohmann::ordered_json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

ordered_json readJSON(const std::string& path) {
  auto data = readSmallFile(path);
  // ASSERT cannot be used in a function that returns a value, so a missing file is recorded as a
  // failure and null JSON is returned. Malformed JSON makes parse throw instead.
  if (!data) {
    ADD_FAILURE() << path << ": " << data.error().message();
    return {};
  }
  return ordered_json::parse(*data);
}

// Lists the keys in file order, which ordered_json keeps and a plain nlohmann::json would sort.
std::vector<std::string> keysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// A zone 3.5 hours behind UTC without daylight saving, so a day anchored at UTC midnight
// instead of local midnight shows.
class DemoSeed : public ::testing::Test {
 protected:
  // POSIX counts the offset westwards, so +3:30 means behind UTC, and local midnight falls at
  // 03:30 UTC. The variable has to be set before mktime runs, because mktime reads the zone from
  // it.
  ScopedEnv tz_{"TZ", "NST+3:30"};
  TempDir dir_;

  // 09:00 local time on 17 June 2026.
  static std::chrono::system_clock::time_point nineAM() {
    struct tm lt {};
    lt.tm_year = 2026 - 1900;
    // Months count from zero, so 5 is June, while the day of the month counts from one. The -1 for
    // tm_isdst below leaves the question of daylight saving to mktime.
    lt.tm_mon = 5;
    lt.tm_mday = 17;
    lt.tm_hour = 9;
    lt.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&lt));
  }
  static int64_t unix(std::chrono::system_clock::time_point t) {
    return std::chrono::system_clock::to_time_t(t);
  }
  std::string file(std::string_view name) const { return joinPath(dir_.path(), name); }
};

TEST_F(DemoSeed, AnchorIsLocalMidnight) {
  // 09:00 local is 12:30 UTC, so an anchor at UTC midnight would be 12.5 hours back instead of 9.
  EXPECT_EQ(demoAnchor(nineAM()), unix(nineAM()) - 9 * 3600);
}

TEST_F(DemoSeed, WritesTheFilesOnceAndThePictureEveryTime) {
  ASSERT_TRUE(SeedDemoState(dir_.path(), nineAM()));
  for (auto name : {"pylon-state.json", "activity.json", "junk.json"}) {
    EXPECT_EQ(modeOf(file(name)), 0600u) << name;
  }
  EXPECT_EQ(modeOf(dir_.path()), 0700u);
  EXPECT_EQ(modeOf(file("junk")), 0755u);
  EXPECT_EQ(modeOf(file("junk/demo-image.png")), 0644u);
  const std::string activity = readSmallFile(file("activity.json")).value_or("");
  EXPECT_TRUE(activity.starts_with("{\n  \"events\": [\n")) << activity.substr(0, 40);

  // The JSON file is altered and the picture deleted, then seeding runs again with a clock one
  // hour later. The altered "[]" and the old activity have to survive, while the picture has to
  // come back.
  ASSERT_TRUE(writeFileAtomic(file("junk.json"), "[]"));
  ASSERT_EQ(::unlink(file("junk/demo-image.png").c_str()), 0);
  ASSERT_TRUE(SeedDemoState(dir_.path(), nineAM() + std::chrono::hours(1)));
  EXPECT_EQ(readSmallFile(file("junk.json")).value_or(""), "[]");
  EXPECT_EQ(readSmallFile(file("activity.json")).value_or(""), activity);
  EXPECT_EQ(modeOf(file("junk/demo-image.png")), 0644u);

  // An empty directory name is refused.
  EXPECT_FALSE(SeedDemoState("", nineAM()));
}

TEST_F(DemoSeed, StateHasTheDemoFoldersAndClipboardOff) {
  ASSERT_TRUE(SeedDemoState(dir_.path(), nineAM()));
  const ordered_json state = readJSON(file("pylon-state.json"));
  EXPECT_EQ(keysOf(state),
            (std::vector<std::string>{"version", "code", "paused", "folders", "bytesIn", "bytesOut",
                                      "clipPeers", "settings"}));
  EXPECT_EQ(state["version"], 1);
  EXPECT_EQ(state["code"], "");
  // Comparing the dumped text checks values, types and key order in one step.
  EXPECT_EQ(state["folders"].dump(),
            R"([{"name":"Documents","path":"/Users/demo/Documents","rw":false},)"
            R"({"name":"Design Assets","path":"/Users/demo/Work/Design Assets","rw":true},)"
            R"({"name":"Camera Roll","path":"/Users/demo/Pictures/Camera Roll","rw":false}])");
  EXPECT_EQ(state["bytesIn"], 5424758784);
  EXPECT_EQ(state["bytesOut"], 2123440128);
  EXPECT_EQ(state["clipPeers"], ordered_json::array({demoPeerID("studio-mac")}));
  EXPECT_EQ(state["settings"].dump(),
            R"({"captureOff":true,"shareOff":true,"imagesOff":false,"ttlHours":24,)"
            R"("appearance":"auto","hotkey":"","openOnLaunch":false,"onTopOff":false,)"
            R"("keepConnectedMin":0,"localOnly":false,"autoDetectOff":false})");
}

TEST_F(DemoSeed, ActivityStopsAtNow) {
  ASSERT_TRUE(SeedDemoState(dir_.path(), nineAM()));
  const ordered_json store = readJSON(file("activity.json"));
  const int64_t now = unix(nineAM());
  const int64_t today = now - 9 * 3600;
  const std::string studio = demoPeerID("studio-mac");

  // Today's events at 09:31 and 10:02 are still to come.
  const ordered_json& events = store["events"];
  // Events later than the given clock are left out, so the count depends on nineAM and changes if
  // the fixture's hour does.
  ASSERT_EQ(events.size(), 20u);
  // 545 minutes is 09:05, three days before the anchor day.
  EXPECT_EQ(events.front().dump(), ordered_json({{"time", today - 3 * 86400 + 545 * 60},
                                                 {"kind", "connected"},
                                                 {"peer", studio},
                                                 {"name", "Studio Mac"},
                                                 {"text", "Connected"}})
                                       .dump());
  EXPECT_EQ(events[2]["text"], "Sent \u201cmeeting notes \u2014 Thursday\u201d");
  EXPECT_EQ(events[2]["peer"], "");
  EXPECT_EQ(events[2]["category"], "text");
  // The field is absent for a text event, not zero; the file event at the end of the list carries
  // it.
  EXPECT_FALSE(events[2].contains("fileCount"));
  EXPECT_EQ(events.back()["text"], "Received Logo-final.svg");
  // 534 minutes is 08:54, the last event before the 09:00 clock.
  EXPECT_EQ(events.back()["time"], today + 534 * 60);
  EXPECT_EQ(events.back()["fileCount"], 1);

  // Six whole days of half hours, then today's up to the 09:00 slot. The figures come from
  // an independent run of the generator.
  const ordered_json& all = store["hist"]["all"];
  // A day has 48 half-hour slots. Today has 18 full ones from 00:00 to 09:00 plus the one starting
  // at 09:00, which makes 19 and a total of 307.
  ASSERT_EQ(all.size(), 6u * 48 + 19);
  EXPECT_EQ(all.front()["t"], today - 6 * 86400);
  EXPECT_EQ(all.back()["t"], now);
  // Slot 2 starts at 01:00 and slot 18 at 09:00 on the first day, so a quiet hour and a busy one
  // are both pinned.
  EXPECT_EQ(all[2]["i"], 4677);
  EXPECT_EQ(all[2]["o"], 7099);
  EXPECT_EQ(all[18]["i"], 758660);
  int64_t sumIn = 0, sumOut = 0;
  for (const auto& s : all) {
    sumIn += s["i"].get<int64_t>();
    sumOut += s["o"].get<int64_t>();
  }
  EXPECT_EQ(sumIn, 50641744);
  EXPECT_EQ(sumOut, 14269867);

  const ordered_json& mine = store["hist"][studio];
  const ordered_json& laptop = store["hist"][demoPeerID("work-laptop")];
  // The device histories have the same slots as the total, so one index means the same half hour
  // in all three.
  ASSERT_EQ(mine.size(), all.size());
  ASSERT_EQ(laptop.size(), all.size());
  EXPECT_EQ(mine[18]["t"], all[18]["t"]);
  // A device's figure is a fixed share of the total and is not rounded: 0.82 of 758660 is
  // 622101.2. That is why these are compared as doubles.
  EXPECT_DOUBLE_EQ(mine[18]["i"].get<double>(), 0.82 * 758660);
  EXPECT_DOUBLE_EQ(laptop[18]["o"].get<double>(), 0.14 * all[18]["o"].get<double>());
}

TEST_F(DemoSeed, JunkItemsWithThePicture) {
  ASSERT_TRUE(SeedDemoState(dir_.path(), nineAM()));
  const ordered_json items = readJSON(file("junk.json"));
  const int64_t today = unix(nineAM()) - 9 * 3600;
  // Saved items are not cut off at the clock as events are: 612 minutes is 10:12, over an hour
  // after 09:00, and the item is still there. Nor is the list sorted by time.
  struct Want {
    const char* id;
    const char* kind;
    const char* origin;
    int64_t when;
  } want[] = {
      {"demo-scrap-1", "text", "Studio Mac", today + 612 * 60},
      {"demo-scrap-2", "files", "Studio Mac", today + 534 * 60},
      {"demo-scrap-3", "text", "This PC", today + 498 * 60},
      {"demo-scrap-4", "image", "Studio Mac", today + 571 * 60},
      {"demo-scrap-5", "files", "Work Laptop", today - 86400 + 634 * 60},
      {"demo-scrap-6", "text", "This PC", today - 86400 + 538 * 60},
  };
  // The loop indexes want by the item's position, so the sizes have to match before it starts.
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(items[i]["id"], want[i].id);
    EXPECT_EQ(items[i]["kind"], want[i].kind);
    EXPECT_EQ(items[i]["origin"], want[i].origin);
    EXPECT_EQ(items[i]["when"], want[i].when);
    EXPECT_EQ(items[i]["ttlHours"], 720);
  }
  EXPECT_TRUE(items[2]["text"].get<std::string>().find("example.") != std::string::npos);
  EXPECT_TRUE(items[5]["text"].get<std::string>().ends_with("@example.com"));
  EXPECT_EQ(items[4]["names"], ordered_json::array({"Invoice-template.numbers", "Rates.csv"}));
  // A text item carries no names, path or thumb key at all, rather than empty ones.
  EXPECT_EQ(keysOf(items[0]), (std::vector<std::string>{"id", "kind", "origin", "text", "preview",
                                                        "when", "ttlHours"}));

  const ordered_json& image = items[3];
  EXPECT_EQ(image["preview"], "Image");
  EXPECT_EQ(image["path"], file("junk/demo-image.png"));
  const std::string png = readSmallFile(file("junk/demo-image.png")).value_or("");
  const std::string thumb = image["thumb"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(thumb.starts_with(prefix));
  // The thumb holds the very bytes of the picture file, so both must come from the same encoding.
  EXPECT_EQ(p2p::base64Encode(p2p::asBytes(png)), thumb.substr(prefix.size()));

  // Signature, then the IHDR chunk with width and height big-endian.
  ASSERT_GE(png.size(), 24u);
  // The lengths are given explicitly because the literals contain zero bytes, at which a plain
  // string constructor would stop. 0x0d is 13, the size of the IHDR data.
  EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\xf0\0\0\0\xa0", 8));  // 240 x 160
}

TEST_F(DemoSeed, PictureLeftOutWhenItCannotBeWritten) {
  // A plain file in the place of the junk folder makes writing the picture fail. Seeding then
  // returns an error, yet the item list is still written, with the five items that need no
  // picture.
  ASSERT_TRUE(writeFileAtomic(file("junk"), "not a folder"));
  EXPECT_FALSE(SeedDemoState(dir_.path(), nineAM()));
  const ordered_json items = readJSON(file("junk.json"));
  ASSERT_EQ(items.size(), 5u);
  for (const auto& item : items) EXPECT_NE(item["kind"], "image");
}

TEST(EncodePNG, DecodesToTheSamePixels) {
  // Six pixels of four bytes. The third is blue with alpha 0, so an encoder that multiplied colour
  // by alpha or cleared hidden pixels would fail the comparison.
  const p2p::Bytes rgba = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                           10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 120};
  auto png = encodePNG(rgba, 3, 2);
  ASSERT_TRUE(png) << png.error().message();

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  // Reading the header fills in the file's own format, so the wanted one is set afterwards.
  // PNG_IMAGE_SIZE depends on it and has to come later still.
  image.format = PNG_FORMAT_RGBA;
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  p2p::Bytes decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, rgba);

  // 3 by 3 pixels need 36 bytes and the buffer has 24, so the encoder has to refuse instead of
  // reading past the end.
  auto bad = encodePNG(rgba, 3, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), p2p::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace core
