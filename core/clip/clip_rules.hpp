// The numbers and small decisions of clipboard sharing: size limits, when an item is sent
// inline or as a shadow, how long a sender waits for the receipt, how often progress is
// reported, how many items a device may push per minute, and the label of an item in
// progress events.
//
// Pure; thread-safe (ProgressPacer and the rate window are plain values owned by a caller).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "core/clip/clipboard_item.hpp"

namespace core {

// Items whose content is larger than this are never sent (128 MiB).
inline constexpr uint64_t kClipMaxContent = 134217728;
// The largest encoded size bound of an item sent inline (63 MiB); a larger item is offered
// as a shadow.
inline constexpr int64_t kClipInlineBound = 66060288;
// The largest frame body either side accepts (64 MiB).
inline constexpr uint32_t kClipFrameCap = 67108864;
// Frames of this size or more report progress while they move (2 MiB).
inline constexpr int64_t kClipBigFrame = 2097152;
// Frames are written and read in pieces of this size.
inline constexpr size_t kClipPiece = 65536;
// At most one progress event per this interval while a frame moves.
inline constexpr std::chrono::milliseconds kClipProgressEvery{250};
// A frame write that moves nothing for this long fails.
inline constexpr std::chrono::seconds kClipWriteIdle{60};
// The receiver's write deadline for the receipt byte.
inline constexpr std::chrono::seconds kClipReceiptWrite{5};
// The receipt byte: the item was handed to the application.
inline constexpr uint8_t kClipReceiptByte = 0x01;
// At most this many items per device are taken within kClipIngestWindow.
inline constexpr size_t kClipIngestLimit = 30;
inline constexpr std::chrono::seconds kClipIngestWindow{60};
// Shadow folders in the outbox live this long after they were last modified.
inline constexpr std::chrono::hours kClipOutboxLifetime{24};

// An upper bound of the item's encoded length: text + 4·⌈data/3⌉ + 256, plus for every
// entry name + id + 4·⌈data/3⌉ + 64.
int64_t encodedSizeBound(const ClipboardItem& item);

// The item goes in one frame: its encoded size bound is at most kClipInlineBound.
bool FitsInline(const ClipboardItem& item);

// The item's name in progress events: for "files" the single entry's name, "files" for
// none, "%d items" for more; "an image" for "image"; "text" otherwise.
std::string clipLabel(const ClipboardItem& item);

// Images and files; only these report send progress and can become shadows.
bool isFileLike(const ClipboardItem& item);

// An entry whose content is offered for fetching instead of carried inline.
inline bool isShadowEntry(const ClipFile& f) { return !f.id.empty() && f.data.empty(); }

// How long the sender waits for the receipt of a frame body of `encodedLen` bytes:
// 15 s plus 1 s for every whole 4 MiB, at most 90 s.
std::chrono::seconds clipReceiptWait(int64_t encodedLen);

// Paces the progress events of one frame: a piece is reported when kClipProgressEvery has
// passed since the last report or the frame is complete.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressPacer(Clock::time_point start) : last_(start) {}
  // True when the piece that brought the count to `done` of `total` is reported; a report
  // restarts the interval.
  bool due(int64_t done, int64_t total, Clock::time_point now);

 private:
  Clock::time_point last_;
};

// The receive times of one device within the ingest window. Drops the times older than
// the window at `now`; then, with kClipIngestLimit or more left, refuses without
// recording; otherwise records `now` and accepts.
bool admitClip(std::deque<std::chrono::steady_clock::time_point>& times,
               std::chrono::steady_clock::time_point now);

// The length of an item's text and data plus, for every file, its name and data.
uint64_t clipContentSize(const ClipboardItem& item);

// "kind=files count=3 size=<1K id=…" for a files item, "kind=image size=<16K id=-" for
// any other (kind "text" when empty); the id is the correlation id or "-".
std::string clipKey(const ClipboardItem& item);

}  // namespace core
