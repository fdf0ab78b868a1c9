// Who the node serves folders to: one device at a time (any number of its sessions), and
// at most kMaxServeStreams open serving streams per device. Rules over the device records
// and the sessions; the node calls them with its lock held.
//
// A device that holds the serving session but has moved no byte on any of its sessions for
// the takeover idle time gives it up to another device that asks: a second device's
// forgotten mount must not keep the main app from the folders, while a lone device's quiet
// mount stays up as long as nobody else wants the folders.
//
// Thread-safety: none of its own; guarded by the node lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/node/device_record.hpp"
#include "core/share/serve_session.hpp"

namespace core {

class ServeAdmission {
 public:
  static constexpr int kMaxServeStreams = 16;
  // Long enough that a device between two requests of a browsing session, or one thinking
  // over a dialog, keeps the folders; short enough that the main app waits about a minute
  // at worst when another device walked away from an open mount.
  static constexpr std::chrono::seconds kDefaultTakeoverIdle{60};

  explicit ServeAdmission(std::chrono::steady_clock::duration takeoverIdle = kDefaultTakeoverIdle)
      : takeoverIdle_(takeoverIdle) {}

  // Counts a serving stream of the device; false when it has the most already.
  static bool claimStream(DeviceRecord& device) {
    if (device.streamCount >= kMaxServeStreams) return false;
    ++device.streamCount;
    return true;
  }
  static void releaseStream(DeviceRecord* device) {
    if (device != nullptr && device->streamCount > 0) --device->streamCount;
  }

  // Joins `session` to the serving session of its device. While another device holds one,
  // that device's sessions are taken over (appended to `displaced`, for the caller to end
  // after releasing the lock) when all of them have been idle for the takeover time;
  // otherwise the claim fails.
  bool claimSession(const std::shared_ptr<ServeSession>& session,
                    ServeSession::Clock::time_point now,
                    std::vector<std::shared_ptr<ServeSession>>& displaced) {
    if (active_ && *active_ != session->peer()) {
      const bool allIdle = std::all_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return now - s->lastActive() >= takeoverIdle_;
      });
      if (!allIdle) return false;
      displaced.insert(displaced.end(), sessions_.begin(), sessions_.end());
      sessions_.clear();
    }
    active_ = session->peer();
    sessions_.push_back(session);
    return true;
  }
  void releaseSession(const ServeSession* session) {
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const auto& s) { return s.get() == session; });
    if (it == sessions_.end()) return;  // taken over already
    sessions_.erase(it);
    if (sessions_.empty()) active_.reset();
  }
  std::optional<p2p::PeerId> holder() const { return active_; }

 private:
  std::chrono::steady_clock::duration takeoverIdle_;
  std::optional<p2p::PeerId> active_;
  std::vector<std::shared_ptr<ServeSession>> sessions_;
};

}  // namespace core
