// The junk drawer: recent clipboard items, local and received, newest first and at most
// 200, each with its own copy of the payload (text inline; images and files in the "junk"
// folder), a lifetime in hours, and a transfer badge. Stored in "junk.json" beside that
// folder (written whole through a temporary file).
//
// Thread-safety: every operation takes the store's lock; decoding thumbnails, file writes
// and payload deletion happen outside it where they can, and the change callback always
// runs after the lock is released (it reads the store again).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/junk_item.hpp"
#include "core/base/time_source.hpp"

namespace app {

class JunkStore {
 public:
  static constexpr size_t kMaxItems = 200;
  // How long a "sent" or "failed" badge stays on.
  static constexpr std::chrono::seconds kBadgeLinger{3};

  // The drawer of the state folder `stateDir`: creates its "junk" folder (0755) and loads
  // "junk.json" (a missing or unreadable file leaves it empty).
  JunkStore(std::string stateDir, std::shared_ptr<const core::TimeSource> clock,
            std::chrono::milliseconds badgeLinger = kBadgeLinger);
  ~JunkStore();
  JunkStore(const JunkStore&) = delete;
  JunkStore& operator=(const JunkStore&) = delete;

  // Run after every change, outside the lock.
  void setOnChange(std::function<void()> fn);

  // Blank text is ignored, and so is the same text from the same origin as the last text
  // or image added.
  void AddText(const std::string& origin, const std::string& text, int64_t ttlHours);
  // Empty bytes are ignored, and so is the same image (by imgKey) from the same origin as
  // the last added. The bytes go to img-<id>.png in the folder (0644); the thumbnail is made
  // from them.
  void AddImagePNG(const std::string& origin, std::string_view png, int64_t ttlHours);
  // Files kept in `folder` (under their names); the thumbnail comes from the first image
  // among them that decodes.
  void AddFiles(const std::string& origin, const std::string& folder,
                const std::vector<std::string>& names, int64_t ttlHours);
  // A file a device has only offered; ignored without an offer id or a device.
  void AddShadow(const std::string& origin, const std::string& device, const std::string& offerID,
                 const std::string& name, int64_t size, bool isDir, int64_t ttlHours);
  void SetShadowState(const std::string& id, const std::string& state);
  // The shadow is fetched to `localPath`: it becomes an ordinary files entry.
  void CompleteShadow(const std::string& id, const std::string& localPath);
  void Remove(const std::string& id);
  void Clear();
  std::optional<junkItem> Get(const std::string& id) const;
  // Drops the expired entries, then lists the rest for the page.
  std::vector<uiJunk> Snapshot();
  // Badges the newest entry of this computer's own images and files (outgoing) or of the
  // received ones; a badge other than "sending" is cleared again after kBadgeLinger.
  void markXfer(bool outgoing, const std::string& state);

  // Unix seconds of the earliest expiry among the entries, or nothing.
  std::optional<int64_t> nextExpiry() const;
  // Drops the expired entries (with their payloads); runs the change callback when any
  // went. Returns whether any went.
  bool sweep();

  // The payload folder ("junk" in the state folder) and the stored file.
  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }

 private:
  int64_t nowUnix() const;
  // Puts `it` first with a new id and time and drops what passes the cap. Returns the
  // payloads to delete (outside the lock).
  std::vector<std::string> addLocked(junkItem it);
  // addLocked under the lock, then the file, the dropped payloads and the change callback.
  void add(junkItem it);
  std::vector<std::string> pruneLocked();
  // The list's file text, numbered so that an older list never lands after a newer one.
  struct Encoded {
    uint64_t seq = 0;
    std::string data;
  };
  Encoded encodeLocked();
  void persist(const Encoded& e);
  void deletePayloads(const std::vector<std::string>& paths) const;
  void changed();
  void load();

  const std::string dir_;
  const std::string file_;
  const std::shared_ptr<const core::TimeSource> clock_;
  const std::chrono::milliseconds badgeLinger_;

  mutable std::mutex mu_;
  std::vector<junkItem> items_;  // newest first
  std::string lastSig_;
  std::function<void()> onChange_;
  uint64_t encodedSeq_ = 0;  // under mu_
  std::mutex fileMu_;
  uint64_t writtenSeq_ = 0;  // under fileMu_

  // The delayed badge clearings: one thread, started with the first, stopped at destruction.
  struct Lingerer;
  std::unique_ptr<Lingerer> lingerer_;
  void lingerLoop();
};

}  // namespace app
