// WebDAV write locks (RFC 4918 sections 6 and 7): exclusive and shared, depth 0 or
// infinity, with time-outs. Locks live in memory only, normally one table per connection.
//
// Thread-safety: every operation is atomic (internally locked), so connections may share a
// table; a check followed by an action is not, except inside create.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/error.hpp"

namespace core::webdav {

struct LockInfo {
  std::string token;      // "opaquelocktoken:<uuid>"
  std::string root;       // canonical path the lock was taken on
  bool exclusive = true;
  bool infinite = false;  // depth infinity: covers everything below the root
  std::string ownerXml;   // the client's DAV:owner element, echoed back as sent
  std::optional<std::chrono::seconds> timeout;  // none: infinite
  std::chrono::steady_clock::time_point expires;

  // True when the lock applies to `path`: its root, or below it for depth infinity.
  bool covers(std::string_view path) const;
};

class LockTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxLocks = 4096;

  explicit LockTable(std::function<Clock::time_point()> now = &Clock::now)
      : now_(std::move(now)) {}

  // Locks that apply to `path`.
  std::vector<LockInfo> covering(std::string_view path);
  // Locks rooted strictly below `path`.
  std::vector<LockInfo> below(std::string_view path);
  // Locks rooted exactly at `path`.
  std::vector<LockInfo> rootedAt(std::string_view path);
  std::optional<LockInfo> find(std::string_view token);

  // A lock that would conflict with a new one on `root` (an exclusive request conflicts with
  // any lock, a shared one with exclusive locks).
  std::optional<LockInfo> conflict(std::string_view root, bool exclusive, bool infinite);

  // Adds a lock unless one conflicts (kAlreadyExists) or the table is full (kResourceLimit).
  p2p::Result<LockInfo> create(std::string root, bool exclusive, bool infinite,
                               std::string ownerXml, std::optional<std::chrono::seconds> timeout);
  std::optional<LockInfo> refresh(std::string_view token, std::optional<std::chrono::seconds> timeout);
  bool remove(std::string_view token);
  // Drops every lock rooted at or below `path` (the resources went away).
  void removeTree(std::string_view path);

  // Seconds left before the lock expires; nullopt for an infinite lock.
  std::optional<int64_t> secondsLeft(const LockInfo& lock) const;

 private:
  void expire();  // with mu_ held
  std::optional<LockInfo> conflictLocked(std::string_view root, bool exclusive, bool infinite);

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::vector<LockInfo> locks_;
};

// Reads a Timeout header: the first usable entry wins. "Second-N" gives N seconds and
// "Infinite" the longest time-out granted, kMaxTimeout: a lock outlives the connection that
// took it, and a device that went away without unlocking must not keep the file locked
// for the rest of the node's life (the response tells the client what it was granted, as
// RFC 4918 allows). An absent or unusable header gives `fallback`.
inline constexpr std::chrono::seconds kMaxTimeout{3600};
std::optional<std::chrono::seconds> parseTimeout(std::string_view header,
                                                 std::optional<std::chrono::seconds> fallback);

}  // namespace core::webdav
