// Versions, the update feed check, the paired app's update notices and the update state the
// page shows.
#include <charconv>

#include "app/app.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/text.hpp"
#include "core/log/filelog.hpp"

namespace app {

namespace {

// Decides whether an offered version is newer than the running build and keeps the answer as one
// record guarded by updateMu_. Offers come from the feed check and from the paired app's notice.
// Both go through versionNewer, then setUpdate, which replaces the record and pushes the new
// state; updateState returns a copy under the same lock.
constexpr auto kCheckTimeout = std::chrono::seconds(12);
constexpr std::string_view kTitle = "OV Pylon";

std::string appVersion() { return std::string(core::build::kAppVersion); }

}  // namespace

// Splits on dots and cuts each part at its first '-' or '+', so "v1.4.2-beta" gives {1, 4, 2}. The
// result is never empty: an empty text yields {0}.
std::vector<int64_t> splitVersion(std::string_view text) {
  text = core::trimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<int64_t> out;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    part = core::trimSpace(part.substr(0, part.find_first_of("-+")));
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The whole part must parse, so "3a" and a number too large for int64_t both count as 0
    // instead of failing.
    const bool number = !part.empty() && ec == std::errc() && end == part.data() + part.size();
    out.push_back(number ? n : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool versionNewer(std::string_view a, std::string_view b) {
  const auto x = splitVersion(a);
  const auto y = splitVersion(b);
  // Parts compare as numbers and missing ones count as 0: 1.10 is newer than 1.9, while 1.2 and
  // 1.2.0 are equal.
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t p = i < x.size() ? x[i] : 0;
    const int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

void App::setUpdate(const std::string& origin, bool available, const std::string& latest,
                    const std::string& notes, const std::string& url, const std::string& source) {
  {
    // Held only for the test and the store. It is released before pushState, so a push that reads
    // updateState() can take the lock itself.
    std::lock_guard lock(updateMu_);
    // The app's own feed does not cancel what the paired app reported.
    if (origin == "self" && !available && update_.available && update_.source == "mac") return;
    update_ = uiUpdate{
        .available = available, .latest = latest, .notes = notes, .url = url, .source = source};
  }
  pushState();
}

uiUpdate App::updateState() const {
  std::lock_guard lock(updateMu_);
  return update_;
}

void App::checkForUpdate(bool userAsked) {
  // Starts out as a failure, so a build without fetchLatest takes the same path as a failed fetch.
  p2p::Result<core::updatesig::Manifest> m =
      p2p::fail(p2p::ErrorKind::kUnavailable, "this build has no update feed");
  if (opts_.fetchLatest) {
    auto [ctx, cancel] = jobs_.withTimeout(kCheckTimeout);
    m = opts_.fetchLatest(ctx, opts_.realStateDir);
    cancel();
  }
  // A failed check leaves the stored update as it was; only a check the user asked for is answered
  // with a notification.
  if (!m) {
    core::ilog("update: check failed — %v (staying on %s)", m.error(), appVersion());
    if (userAsked) {
      opts_.platform->notify(
          std::string(kTitle),
          core::updatesig::isUpdateRefused(m.error())
              ? "The update information couldn't be verified, so nothing was offered. Try "
                "again later."
              : "Couldn't check for updates right now.");
    }
    return;
  }
  if (m->version.empty() || !versionNewer(m->version, core::build::kAppVersion)) {
    setUpdate("self", false, "", "", "", "");
    if (userAsked) {
      opts_.platform->notify(std::string(kTitle),
                             "You're on the latest version (" + appVersion() + ").");
    }
    return;
  }
  const auto file = m->Pick("linux", core::build::kArch, "gui", {".tar.gz"});
  const std::string url = file ? file->url : std::string(core::build::kDownloadPage);
  setUpdate("self", true, m->version, std::string(core::trimSpace(m->notes)), url, "self");
}

void App::onUpdateNotice(const std::string& latest, const std::string& /*current*/,
                         const std::string& notes, const std::string& /*url*/) {
  // The notice's own address is not offered: it comes from another device, the download
  // page is this build's.
  if (latest.empty() || !versionNewer(latest, core::build::kAppVersion)) return;
  // The source "mac" is the mark setUpdate looks for when the feed later finds nothing newer.
  setUpdate("mac", true, latest, std::string(core::trimSpace(notes)),
            std::string(core::build::kDownloadPage), "mac");
}

}  // namespace app
