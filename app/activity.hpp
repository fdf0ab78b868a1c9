// The activity log and throughput history the window shows: events (connections, pauses,
// clipboard items) and rate samples overall ("all") and per device, kept for 30 days (at
// most 5000 events), sampled at most every 30 s, and stored in "activity.json".
//
// Thread-safety: every operation takes the log's own lock (`evMu`); file writes happen
// after it is released. Callers push the page themselves after a change.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/uimodel.hpp"
#include "core/base/time_source.hpp"
#include "core/pairing/paired_device.hpp"

namespace app {

class ActivityLog {
 public:
  static constexpr int64_t kWindowSeconds = 30 * 24 * 3600;
  static constexpr size_t kMaxEvents = 5000;
  static constexpr int64_t kSampleEverySeconds = 30;

  ActivityLog(std::string path, std::shared_ptr<const core::TimeSource> clock);

  // Appends one event stamped now; the oldest go beyond 5000.
  void add(uiEvent ev);
  // The "connected"/"disconnected" events since the last call, in list order; devices no
  // longer listed drop out silently. Does not add them: the caller logs each.
  std::vector<uiEvent> connectionChanges(const std::vector<core::PairedDevice>& devices);
  // One sampling pass when 30 s have passed since the last one.
  void sampleThroughput(const std::vector<core::PairedDevice>& devices, double rateIn,
                        double rateOut);
  // Writes the file when something changed since the last write.
  void persist();
  void markDirty();
  // Reads the file, keeping what is younger than 30 days.
  void load();

  std::vector<uiEvent> recentEvents() const;  // newest first
  int64_t historyStart() const;
  std::vector<histSample> history(const std::string& key, int64_t from, int64_t to) const;

 private:
  int64_t nowUnix() const;

  const std::string path_;
  const std::shared_ptr<const core::TimeSource> clock_;
  mutable std::mutex evMu_;
  std::vector<uiEvent> events_;  // oldest first
  std::map<std::string, bool> connectedAt_;
  std::map<std::string, std::vector<histSample>> hist_;
  std::optional<std::chrono::steady_clock::time_point> lastSampleAt_;
  bool storeDirty_ = false;
};

// A short description of a clipboard item for event texts and notifications.
struct ClipDescription {
  std::string text;
  std::string category;  // "text", "image" or "files"
  int64_t fileCount = 0;
};
ClipDescription describeClip(const std::string& kind, const std::string& text,
                             const std::vector<std::string>& fileNames, bool demo);

}  // namespace app
