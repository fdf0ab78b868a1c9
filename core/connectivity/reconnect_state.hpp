// The node's reconnect bookkeeping record, shared by the connectivity code: device link
// notes, the reasons of connections this node closed itself, the last dial of each device
// and the stuck-device diagnostics clock. Reconnect and upgrade fields join as those
// loops arrive.
//
// Thread-safety: every field is guarded by `mu`. The node lock may be held while `mu` is
// taken, never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "p2p/base/peer_id.hpp"

namespace core {

// The last logged link state of a paired device.
struct deviceNote {
  std::string state;
  std::string reason;
  std::chrono::steady_clock::time_point since;
};

// The last dial attempt of a device and its result.
struct dialNote {
  std::chrono::steady_clock::time_point at;
  std::string path, sources, mix, result;
};

struct reconnectState {
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxLocalCloseMarks = 256;

  std::mutex mu;
  std::optional<Clock::time_point> started;
  std::map<p2p::PeerId, deviceNote> device;
  std::map<uint64_t, std::string> localClose;
  std::map<p2p::PeerId, Clock::time_point> diagAt;
  std::map<p2p::PeerId, dialNote> lastDial;
  std::map<p2p::PeerId, int> upFails;
  std::map<p2p::PeerId, Clock::time_point> upNext;
  std::map<p2p::PeerId, int> absentReads;
  std::map<p2p::PeerId, Clock::time_point> registerNext;
  std::string relayLine;

  // Sets `started` to `now` on first use. Call with `mu` held.
  void initLocked(Clock::time_point now) {
    if (!started) started = now;
  }

  // Remembers why this node closed a connection (the map is emptied first when full).
  void markLocalClose(uint64_t connId, std::string reason) {
    std::lock_guard lock(mu);
    if (localClose.size() > kMaxLocalCloseMarks) localClose.clear();
    localClose[connId] = std::move(reason);
  }
  // The reason stored for the connection, or empty; removes it.
  std::string takeLocalClose(uint64_t connId) {
    std::lock_guard lock(mu);
    auto it = localClose.find(connId);
    if (it == localClose.end()) return {};
    std::string r = std::move(it->second);
    localClose.erase(it);
    return r;
  }
};

}  // namespace core
