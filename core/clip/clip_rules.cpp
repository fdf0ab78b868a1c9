/*
 * Computes sizes, waits, labels and admission decisions from its arguments alone, without locks or
 * clocks of its own. Callers pass in the current time and own the pacer and the deque that carry
 * state between calls.
 */
#include "core/clip/clip_rules.hpp"

#include <algorithm>

#include "core/base/format.hpp"
#include "core/log/corrlog.hpp"

namespace core {
namespace {

// Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
int64_t base64Bound(size_t n) { return 4 * ((int64_t(n) + 2) / 3); }

}  // namespace

int64_t encodedSizeBound(const ClipboardItem& item) {
  int64_t bound = int64_t(item.text.size()) + base64Bound(item.data.size()) + 256;
  for (const auto& f : item.files) {
    bound += int64_t(f.name.size()) + int64_t(f.id.size()) + base64Bound(f.data.size()) + 64;
  }
  return bound;
}

bool FitsInline(const ClipboardItem& item) { return encodedSizeBound(item) <= kClipInlineBound; }

std::string clipLabel(const ClipboardItem& item) {
  if (item.kind == "files") {
    if (item.files.size() == 1) return item.files.front().name;
    if (item.files.empty()) return "files";
    return formatf("%d items", item.files.size());
  }
  if (item.kind == "image") return "an image";
  return "text";
}

bool isFileLike(const ClipboardItem& item) { return item.kind == "files" || item.kind == "image"; }

std::chrono::seconds clipReceiptWait(int64_t encodedLen) {
  constexpr int64_t kPerSecond = 4194304;
  // Integer division drops a started 4 MiB: a 10 MiB body adds 2 s, for 17 s in all. A negative
  // length counts as zero.
  const int64_t extra = std::max<int64_t>(encodedLen, 0) / kPerSecond;
  return std::chrono::seconds(std::min<int64_t>(90, 15 + extra));
}

bool ProgressPacer::due(int64_t done, int64_t total, Clock::time_point now) {
  // The interval is tested only while bytes are missing, so the last piece is reported however
  // soon it follows.
  if (done < total && now - last_ < kClipProgressEvery) return false;
  last_ = now;
  return true;
}

bool admitClip(std::deque<std::chrono::steady_clock::time_point>& times,
               std::chrono::steady_clock::time_point now) {
  while (!times.empty() && now - times.front() > kClipIngestWindow) times.pop_front();
  // Refused attempts aren't recorded, so a device that keeps trying gets in again once its oldest
  // accepted item leaves the window.
  if (times.size() >= kClipIngestLimit) return false;
  times.push_back(now);
  return true;
}

uint64_t clipContentSize(const ClipboardItem& item) {
  uint64_t size = item.text.size() + item.data.size();
  // Entry ids aren't counted, so a shadow entry adds only its name.
  for (const auto& f : item.files) size += f.name.size() + f.data.size();
  return size;
}

std::string clipKey(const ClipboardItem& item) {
  const std::string_view size = sizeClass(clipContentSize(item));
  const std::string_view id = item.corrID.empty() ? std::string_view("-") : item.corrID;
  if (item.kind == "files") {
    return formatf("kind=files count=%d size=%s id=%s", item.files.size(), size, id);
  }
  const std::string_view kind = item.kind.empty() ? std::string_view("text") : item.kind;
  return formatf("kind=%s size=%s id=%s", kind, size, id);
}

}  // namespace core
