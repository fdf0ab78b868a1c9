/*
 * Keeps events and throughput samples in memory behind one mutex and mirrors them to a JSON file.
 * load() fills the lists at start, add() and sampleThroughput() append to them and set the dirty
 * flag, and persist() clears it and writes. Lists grow at the back in time order, which the
 * trimming, the newest-first copy and historyStart() rely on. connectionChanges() compares a
 * device list with the previous call's and returns events for the caller to pass to add().
 */
#include "app/activity.hpp"

#include <algorithm>

#include "core/base/statefile.hpp"
#include "core/base/text.hpp"

namespace app {

namespace {

using json = nlohmann::json;

// Erases only the leading run of older samples, so the list must be oldest first. With times 10,
// 20, 30 and cutoff 20, the 10 goes and the 20 stays; if all are older, find_if returns end() and
// the list is emptied.
void dropOld(std::vector<histSample>& list, int64_t cutoff) {
  auto keep = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.t >= cutoff; });
  list.erase(list.begin(), keep);
}

void capEvents(std::vector<uiEvent>& events) {
  if (events.size() > ActivityLog::kMaxEvents) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                      events.size() - ActivityLog::kMaxEvents));
  }
}

}  // namespace

ActivityLog::ActivityLog(std::string path, std::shared_ptr<const core::TimeSource> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : core::realTimeSource()) {}

int64_t ActivityLog::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch())
      .count();
}

void ActivityLog::add(uiEvent ev) {
  // Overwrites whatever time the event carried; those from connectionChanges() arrive with 0.
  ev.time = nowUnix();
  std::lock_guard lock(evMu_);
  events_.push_back(std::move(ev));
  capEvents(events_);
  storeDirty_ = true;
}

std::vector<uiEvent> ActivityLog::connectionChanges(
    const std::vector<core::PairedDevice>& devices) {
  std::vector<uiEvent> out;
  std::map<std::string, bool> now;
  std::lock_guard lock(evMu_);
  for (const auto& d : devices) {
    const std::string id = d.ID.toBase58();
    auto it = connectedAt_.find(id);
    // A device absent from the last list counts as not connected. connectedAt_ is not stored, so
    // the first call after a start reports each connected device as newly connected.
    const bool before = it != connectedAt_.end() && it->second;
    if (d.Connected && !before) out.push_back({0, "connected", id, d.Name, "Connected", "", 0});
    if (!d.Connected && before) {
      out.push_back({0, "disconnected", id, d.Name, "Disconnected", "", 0});
    }
    now[id] = d.Connected;
  }
  // Replacing the whole map forgets unlisted devices: one that vanishes while connected and comes
  // back connected yields a second "connected" event.
  connectedAt_ = std::move(now);
  return out;
}

void ActivityLog::sampleThroughput(const std::vector<core::PairedDevice>& devices, double rateIn,
                                   double rateOut) {
  const auto mono = clock_->now();
  std::lock_guard lock(evMu_);
  // Spacing uses the monotonic clock, so setting the wall clock neither blocks nor forces a
  // sample. After a sample at 100 s, a call at 129 s returns and one at 130 s samples; the first
  // call always samples.
  if (lastSampleAt_ && mono - *lastSampleAt_ < std::chrono::seconds(kSampleEverySeconds)) return;
  lastSampleAt_ = mono;
  const int64_t t = nowUnix();
  const int64_t cutoff = t - kWindowSeconds;
  auto& all = hist_["all"];
  all.push_back({t, rateIn, rateOut});
  dropOld(all, cutoff);
  for (const auto& d : devices) {
    // A disconnected device leaves a gap in its history instead of zeros.
    if (!d.Connected) continue;
    auto& list = hist_[d.ID.toBase58()];
    list.push_back({t, d.RateIn, d.RateOut});
    dropOld(list, cutoff);
  }
  storeDirty_ = true;
}

void ActivityLog::markDirty() {
  std::lock_guard lock(evMu_);
  storeDirty_ = true;
}

void ActivityLog::persist() {
  ojson store;
  {
    std::lock_guard lock(evMu_);
    if (!storeDirty_) return;
    // Cleared under the same lock as the copying below, so a change made during the file write
    // sets it again for the next call.
    storeDirty_ = false;
    ojson events = ojson::array();
    for (const auto& e : events_) events.push_back(toJson(e));
    ojson hist = ojson::object();
    for (const auto& [key, list] : hist_) {
      ojson a = ojson::array();
      for (const auto& s : list) a.push_back(toJson(s));
      hist[key] = std::move(a);
    }
    store["events"] = std::move(events);
    store["hist"] = std::move(hist);
  }
  (void)core::writeFileAtomic(path_, dumpCompact(store), 0600);
}

void ActivityLog::load() {
  auto text = core::readSmallFile(path_, 64 << 20);
  if (!text) return;
  // With exceptions off, malformed text gives a discarded value, which fails the is_object() test
  // and leaves the log empty.
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  const int64_t cutoff = nowUnix() - kWindowSeconds;
  std::lock_guard lock(evMu_);
  if (auto it = j.find("events"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      uiEvent ev = eventFromJson(e);
      // Events are appended to those in memory, so a second load() would double them; history
      // lists are replaced by key.
      if (ev.time >= cutoff) events_.push_back(std::move(ev));
    }
    capEvents(events_);
  }
  if (auto it = j.find("hist"); it != j.end() && it->is_object()) {
    for (const auto& [key, arr] : it->items()) {
      if (!arr.is_array()) continue;
      std::vector<histSample> list;
      for (const auto& s : arr) {
        histSample hs = sampleFromJson(s);
        if (hs.t >= cutoff) list.push_back(hs);
      }
      if (!list.empty()) hist_[key] = std::move(list);
    }
  }
}

std::vector<uiEvent> ActivityLog::recentEvents() const {
  std::lock_guard lock(evMu_);
  return {events_.rbegin(), events_.rend()};
}

int64_t ActivityLog::historyStart() const {
  std::lock_guard lock(evMu_);
  // 0 stands for "no history yet", so it must not take part in the minimum below.
  int64_t start = events_.empty() ? 0 : events_.front().time;
  for (const auto& [key, list] : hist_) {
    if (list.empty()) continue;
    start = start == 0 ? list.front().t : std::min(start, list.front().t);
  }
  return start;
}

std::vector<histSample> ActivityLog::history(const std::string& key, int64_t from,
                                             int64_t to) const {
  std::vector<histSample> out;
  std::lock_guard lock(evMu_);
  auto it = hist_.find(key);
  if (it == hist_.end()) return out;
  for (const auto& s : it->second) {
    // Both ends are inclusive: from 10 to 20 returns samples at 10 and at 20.
    if (s.t >= from && s.t <= to) out.push_back(s);
  }
  return out;
}

ClipDescription describeClip(const std::string& kind, const std::string& text,
                             const std::vector<std::string>& fileNames, bool demo) {
  ClipDescription d;
  d.category = kind == "files" || kind == "image" ? kind : "text";
  if (kind == "files") d.fileCount = static_cast<int64_t>(fileNames.size());
  // Demo mode returns before any real name or text is used; only the category and the file count
  // stay real.
  if (demo) {
    d.text = kind == "files" ? "a file" : kind == "image" ? "an image" : "some text";
    return d;
  }
  if (kind == "files") {
    if (fileNames.empty()) {
      d.text = "files";
    } else if (fileNames.size() == 1) {
      d.text = fileNames[0];
    } else if (fileNames.size() <= 3) {
      for (size_t i = 0; i < fileNames.size(); ++i) d.text += (i ? ", " : "") + fileNames[i];
    } else {
      // Five names starting with "a.txt" give "a.txt and 4 more"; two or three are listed in full.
      d.text = fileNames[0] + " and " + std::to_string(fileNames.size() - 1) + " more";
    }
    return d;
  }
  if (kind == "image") {
    d.text = "an image";
    return d;
  }
  const std::string_view trimmed = core::trimSpace(text);
  // Text of nothing but white space would otherwise show as an empty pair of quotes.
  if (trimmed.empty()) {
    d.text = "text";
    return d;
  }
  bool cut = false;
  std::string head = core::firstChars(trimmed, 48, cut);
  d.text = "\u201c" + head + (cut ? "\u2026" : "") + "\u201d";
  return d;
}

}  // namespace app
