/*
 * Builds made-up JSON documents and one picture in memory and writes them into the demo folder.
 * SeedDemoState drives it: app state and activity go out first, then the picture, because demoJunk
 * needs its path and data URI for the image item. Times are offsets from localMidnight, so the
 * data looks recent on the day it is first written. The random draws start from a fixed number, so
 * seeding twice at the same moment in the same time zone gives the same history.
 */
#include "core/demo/demo_seed.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/demo/demo_devices.hpp"
#include "core/demo/demo_masks.hpp"
#include "core/image/png_encode.hpp"
#include "p2p/base/encoding.hpp"

namespace core {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kStateFile = "pylon-state.json";
constexpr std::string_view kActivityFile = "activity.json";
constexpr std::string_view kJunkFile = "junk.json";
constexpr std::string_view kJunkDir = "junk";
constexpr int kJunkTTLHours = 720;
constexpr int kHistoryDays = 7;  // six days ago up to today
constexpr int kSlotsPerDay = 48;
constexpr int64_t kSlotSeconds = 30 * 60;

// Local 00:00 of the day `daysAgo` days before the day of `now`. mktime normalises the day
// of the month, and a day across a clock change is then 23 or 25 hours long, as it is.
int64_t localMidnight(int64_t now, int daysAgo) {
  const time_t t = static_cast<time_t>(now);
  struct tm lt;
  localtime_r(&t, &lt);
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  lt.tm_mday -= daysAgo;
  // localtime_r filled in the daylight saving flag of `now`; -1 makes mktime work it out for the
  // target day, which may lie on the other side of a clock change.
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt));
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as existing and is left
  // alone. Any lstat error counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// An existing file is a success, not an error, and its content is not looked at. The caller has
// built `value` by then in either case.
p2p::Status writeJSONIfAbsent(const std::string& dir, std::string_view name,
                              const ordered_json& value) {
  const std::string path = joinPath(dir, name);
  if (fileExists(path)) return {};
  return writeFileAtomic(path, value.dump(2), 0600);
}

// ordered_json keeps keys in insertion order, so the file lists them as they are written here.
ordered_json demoAppState() {
  auto folder = [](std::string_view name, std::string_view rel, bool rw) {
    return ordered_json{
        {"name", name}, {"path", std::string(kDemoHome) + "/" + std::string(rel)}, {"rw", rw}};
  };
  ordered_json settings = {
      {"captureOff", true},    {"shareOff", true},   {"imagesOff", false},    {"ttlHours", 24},
      {"appearance", "auto"},  {"hotkey", ""},       {"openOnLaunch", false}, {"onTopOff", false},
      {"keepConnectedMin", 0}, {"localOnly", false}, {"autoDetectOff", false}};
  // The byte totals are the sums over the two rows of DemoDevices: 4812390400 + 612368384 =
  // 5424758784 in and 918552576 + 1204887552 = 2123440128 out. Change them together, or the totals
  // no longer add up.
  return ordered_json{
      {"version", 1},
      {"code", ""},
      {"paused", false},
      {"folders", ordered_json::array({folder("Documents", "Documents", false),
                                       folder("Design Assets", "Work/Design Assets", true),
                                       folder("Camera Roll", "Pictures/Camera Roll", false)})},
      {"bytesIn", int64_t{5424758784}},
      {"bytesOut", int64_t{2123440128}},
      {"clipPeers", ordered_json::array({demoPeerID(kDemoStudioLabel)})},
      {"settings", std::move(settings)},
  };
}

// The MMIX linear congruential generator; draws are the state's upper 53 bits.
class DemoRandom {
 public:
  uint64_t next() {
    // Unsigned arithmetic wraps, which supplies the generator's modulus of 2^64.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, the lowest one simply
    // alternating. Dropping eleven of them matters because callers reduce draws with small moduli
    // such as 4.
    return state_ >> 11;
  }

 private:
  // A fixed start value: each new generator yields the same sequence.
  uint64_t state_ = 1592639710;
};

// Half-hour samples from six days ago up to the current half hour: busy in working hours
// most of the time, otherwise mostly idle with a little traffic now and then. The made-up
// devices share the overall rates.
ordered_json demoHistory(int64_t now) {
  ordered_json all = ordered_json::array();
  ordered_json studio = ordered_json::array();
  ordered_json laptop = ordered_json::array();
  DemoRandom rng;
  // Six days ago comes first, so the samples are appended oldest first.
  for (int daysAgo = kHistoryDays - 1; daysAgo >= 0; --daysAgo) {
    const int64_t day = localMidnight(now, daysAgo);
    for (int j = 0; j < kSlotsPerDay; ++j) {
      const int64_t t = day + j * kSlotSeconds;
      // Ends only the current day's slots. With `now` at 10:10 today, slots 0 to 20 are kept, the
      // last one starting at 10:00.
      if (t > now) break;
      uint64_t in = 0, out = 0;
      bool busy = false;
      // Slot 18 starts at 09:00 and slot 38 at 19:00. Two in three of these slots are busy. The
      // range test comes first so that slots outside it use up no draw here; swapping the
      // conditions would change the numbers that follow.
      if (j >= 18 && j <= 38 && rng.next() % 3 != 0) {  // 09:00 to 19:00
        busy = true;
        in = rng.next() % 900000 + 120000;
        // Busy slots get 120000 to 1019999 in and 40000 to 299999 out.
        out = rng.next() % 260000 + 40000;
      }
      // Also reached by working-hour slots that were not busy. One in four gets light traffic, the
      // rest stay at zero but are still recorded, so the series has no gaps.
      if (!busy && rng.next() % 4 == 0) {
        in = rng.next() % 60000;
        out = rng.next() % 20000;
      }
      const double i = static_cast<double>(in), o = static_cast<double>(out);
      all.push_back({{"t", t}, {"i", in}, {"o", out}});
      // The shares add up to one in each direction: 100000 in is split into 82000 here and 18000
      // for the laptop, and out is split 0.86 to 0.14.
      studio.push_back({{"t", t}, {"i", 0.82 * i}, {"o", 0.86 * o}});
      laptop.push_back({{"t", t}, {"i", 0.18 * i}, {"o", 0.14 * o}});
    }
  }
  // The device series are keyed by peer ID beside the overall "all" series, so the labels must be
  // the ones DemoDevices uses.
  return ordered_json{{"all", std::move(all)},
                      {demoPeerID(kDemoStudioLabel), std::move(studio)},
                      {demoPeerID(kDemoLaptopLabel), std::move(laptop)}};
}

// One row of the event table. Its time is relative, and demoEvents turns it into Unix seconds.
struct SeedEvent {
  int daysAgo;
  // Minutes after local midnight: 545 is 09:05.
  int minute;
  std::string_view kind;
  int device;  // 0 none, 1 Studio Mac, 2 Work Laptop
  std::string_view text;
  std::string_view category;
  // Zero means that the event gets no "fileCount" key.
  int fileCount;
};

// Four working days, oldest first.
constexpr SeedEvent kSeedEvents[] = {
    {3, 545, "connected", 1, "Connected", "", 0},
    {3, 562, "received", 1, "Received Quarterly-Review.pdf", "files", 1},
    {3, 604, "sent", 0, "Sent \u201cmeeting notes \u2014 Thursday\u201d", "text", 0},
    {3, 731, "received", 1, "Received an image", "image", 0},
    {3, 1105, "disconnected", 1, "Disconnected", "", 0},
    {2, 523, "connected", 1, "Connected", "", 0},
    {2, 588, "sent", 0, "Sent Brand-Kit.zip", "files", 1},
    {2, 640, "received", 2, "Received Invoice-template.numbers, Rates.csv", "files", 2},
    {2, 902, "paused", 0, "Paused sharing \u2014 data out stopped, link kept warm", "", 0},
    {2, 931, "resumed", 0, "Resumed sharing", "", 0},
    {2, 1142, "disconnected", 1, "Disconnected", "", 0},
    {1, 511, "connected", 1, "Connected", "", 0},
    {1, 549, "received", 1, "Received an image", "image", 0},
    {1, 617, "sent", 0, "Sent Site-mockup-v4.png and 3 more", "files", 4},
    {1, 688, "received", 1, "Received \u201cship it on Friday\u201d", "text", 0},
    {1, 1013, "connected", 2, "Connected", "", 0},
    {1, 1061, "sent", 0, "Sent Release-checklist.md", "files", 1},
    {1, 1188, "disconnected", 2, "Disconnected", "", 0},
    {0, 508, "connected", 1, "Connected", "", 0},
    {0, 534, "received", 1, "Received Logo-final.svg", "files", 1},
    {0, 571, "sent", 0, "Sent \u201cdemo script v2\u201d", "text", 0},
    {0, 602, "received", 1, "Received an image", "image", 0},
};

// Walks the table in order, so the result stays oldest first as long as the table is.
ordered_json demoEvents(int64_t now) {
  ordered_json events = ordered_json::array();
  for (const SeedEvent& e : kSeedEvents) {
    const int64_t t = localMidnight(now, e.daysAgo) + int64_t{e.minute} * 60;
    // Leaves out what has not happened yet. Seeded at 09:00, today keeps minutes 508 and 534
    // (08:28 and 08:54) and drops 571 and 602.
    if (t > now) continue;
    // Both stay empty for device 0; the event still carries the keys, with empty strings.
    std::string peer, name;
    if (e.device == 1) {
      peer = demoPeerID(kDemoStudioLabel);
      name = "Studio Mac";
    } else if (e.device == 2) {
      peer = demoPeerID(kDemoLaptopLabel);
      name = "Work Laptop";
    }
    ordered_json ev = {
        {"time", t}, {"kind", e.kind}, {"peer", peer}, {"name", name}, {"text", e.text}};
    // Optional keys are left out rather than written empty or zero.
    if (!e.category.empty()) ev["category"] = e.category;
    if (e.fileCount != 0) ev["fileCount"] = e.fileCount;
    events.push_back(std::move(ev));
  }
  return events;
}

// A soft diagonal gradient, plainly made up.
p2p::Bytes demoPixels() {
  // Four bytes per pixel, 240 * 160 * 4 = 153600 in all, filled row by row in the order red,
  // green, blue, alpha.
  p2p::Bytes rgba(size_t{kDemoImageWidth} * kDemoImageHeight * 4);
  size_t at = 0;
  for (uint32_t y = 0; y < kDemoImageHeight; ++y) {
    for (uint32_t x = 0; x < kDemoImageWidth; ++x) {
      // Multiplying before dividing keeps the gradient, since x / 240 alone would be 0 in each
      // column. Red runs from 40 to 159, green from 90 to 179 down the rows, and blue falls from
      // 200 to 141.
      rgba[at++] = static_cast<uint8_t>(40 + x * 120 / kDemoImageWidth);
      rgba[at++] = static_cast<uint8_t>(90 + y * 90 / kDemoImageHeight);
      rgba[at++] = static_cast<uint8_t>(200 - x * 60 / kDemoImageWidth);
      rgba[at++] = 255;
    }
  }
  return rgba;
}

struct DemoImage {
  std::string path;
  std::string thumb;  // PNG data URI
};

// Encodes the picture and writes it into the junk folder (0755), file mode 0644.
p2p::Result<DemoImage> writeDemoImage(const std::string& demoDir) {
  auto png = encodePNG(demoPixels(), kDemoImageWidth, kDemoImageHeight);
  if (!png) return p2p::fail(png.error());
  const std::string junkDir = joinPath(demoDir, kJunkDir);
  // The folder is there from the second start on, so EEXIST is not a failure.
  if (::mkdir(junkDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return p2p::fail(
        p2p::Error::fromCode(std::error_code(errno, std::generic_category()), "mkdir " + junkDir));
  }
  DemoImage image{joinPath(junkDir, kDemoImageName), ""};
  const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  if (auto st = writeFileAtomic(image.path, bytes, 0644); !st) return p2p::fail(st.error());
  // The thumbnail is the whole picture at full size, embedded as text, so it can be shown without
  // reading the file.
  image.thumb = "data:image/png;base64," + p2p::base64Encode(*png);
  return image;
}

ordered_json demoJunk(int64_t now, const std::optional<DemoImage>& image) {
  const int64_t today = localMidnight(now, 0);
  const int64_t yesterday = localMidnight(now, 1);
  // Turns a wall-clock time into seconds after the given midnight: 10:12 adds 36720.
  auto at = [](int64_t day, int hour, int minute) { return day + hour * 3600 + minute * 60; };
  auto item = [](std::string_view id, std::string_view kind, std::string_view origin) {
    return ordered_json{{"id", id}, {"kind", kind}, {"origin", origin}};
  };
  // The body is stored twice, as the full text and, uncut, as its preview.
  auto text = [&](std::string_view id, std::string_view origin, std::string_view body,
                  int64_t when) {
    ordered_json j = item(id, "text", origin);
    j["text"] = body;
    j["preview"] = body;
    j["when"] = when;
    j["ttlHours"] = kJunkTTLHours;
    return j;
  };
  auto files = [&](std::string_view id, std::string_view origin, std::string_view preview,
                   std::vector<std::string> names, int64_t when) {
    ordered_json j = item(id, "files", origin);
    j["preview"] = preview;
    j["names"] = std::move(names);
    j["when"] = when;
    j["ttlHours"] = kJunkTTLHours;
    return j;
  };

  ordered_json items = ordered_json::array();
  items.push_back(text("demo-scrap-1", "Studio Mac",
                       "Ship the demo build to the review folder before Friday.",
                       at(today, 10, 12)));
  items.push_back(
      files("demo-scrap-2", "Studio Mac", "Logo-final.svg", {"Logo-final.svg"}, at(today, 8, 54)));
  items.push_back(text("demo-scrap-3", "This PC", "https://www.example.com/launch/checklist",
                       at(today, 8, 18)));
  // Without a picture the item is left out, and the other five are still listed.
  if (image) {
    ordered_json j = item("demo-scrap-4", "image", "Studio Mac");
    j["preview"] = "Image";
    j["path"] = image->path;
    j["thumb"] = image->thumb;
    j["when"] = at(today, 9, 31);
    j["ttlHours"] = kJunkTTLHours;
    items.push_back(std::move(j));
  }
  items.push_back(files("demo-scrap-5", "Work Laptop", "Invoice-template.numbers, Rates.csv",
                        {"Invoice-template.numbers", "Rates.csv"}, at(yesterday, 10, 34)));
  items.push_back(text("demo-scrap-6", "This PC", "studio.team@example.com", at(yesterday, 8, 58)));
  return items;
}

}  // namespace

int64_t demoAnchor(std::chrono::system_clock::time_point now) {
  return localMidnight(unixSeconds(now), 0);
}

p2p::Status SeedDemoState(const std::string& demoDir, std::chrono::system_clock::time_point now) {
  // Refused before anything is created, as the paths below are all built on this folder.
  if (demoDir.empty()) return p2p::fail(p2p::ErrorKind::kInvalidArgument, "demo: no state dir");
  std::error_code ec;
  // True only when the folder was newly made, so the mode of an existing one is not touched.
  if (std::filesystem::create_directories(demoDir, ec)) ::chmod(demoDir.c_str(), 0700);
  // The one failure that stops the seeding, because nothing could be written without the folder.
  if (ec) return p2p::fail(p2p::Error::fromCode(ec, "demo: state dir"));

  const int64_t t = unixSeconds(now);
  p2p::Status first;
  auto keep = [&](p2p::Status st) {
    // `first` holds success until a step fails; from then on the test is false and later errors
    // are dropped.
    if (!st && first) first = std::move(st);
  };
  keep(writeJSONIfAbsent(demoDir, kStateFile, demoAppState()));
  keep(writeJSONIfAbsent(demoDir, kActivityFile,
                         ordered_json{{"events", demoEvents(t)}, {"hist", demoHistory(t)}}));
  // Must come before demoJunk, which stores the path and thumbnail. If the picture fails, the
  // error is kept and `image` stays empty.
  std::optional<DemoImage> image;
  if (auto written = writeDemoImage(demoDir)) {
    image = std::move(*written);
  } else {
    keep(p2p::fail(written.error()));
  }
  keep(writeJSONIfAbsent(demoDir, kJunkFile, demoJunk(t, image)));
  return first;
}

}  // namespace core
