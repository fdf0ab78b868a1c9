// The node's reconnect bookkeeping record, shared by the connectivity code: device link
// notes, the reasons of connections this node closed itself, the last dial of each device,
// the stuck-device diagnostics clock, which devices have a reconnect attempt running, the
// throttle of dials started by mDNS sightings, the presence-register holds, the upgrade
// backoff of limited links, the per-address dial failures and the last lines of the
// address and reachability logs.
//
// Thread-safety: every field is guarded by `mu`; the operations below take it themselves
// (the fields are read directly only with `mu` held). The node lock may be held while `mu`
// is taken, never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/connectivity/dialcandidates.hpp"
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
  using Duration = Clock::duration;
  static constexpr size_t kMaxLocalCloseMarks = 256;
  // One dial per device per this long on mDNS sightings.
  static constexpr Duration kMdnsDialEvery = std::chrono::seconds(15);
  // The address publication lines remembered, so that alternating lists log once.
  static constexpr size_t kAddrsLinesKept = 4;

  std::mutex mu;
  std::optional<Clock::time_point> started;
  std::map<p2p::PeerId, deviceNote> device;
  std::map<uint64_t, std::string> localClose;
  std::map<p2p::PeerId, Clock::time_point> diagAt;
  std::map<p2p::PeerId, dialNote> lastDial;
  std::set<p2p::PeerId> inflight;
  std::map<p2p::PeerId, Clock::time_point> mdnsDialAt;
  std::map<p2p::PeerId, int> upFails;
  std::map<p2p::PeerId, Clock::time_point> upNext;
  std::map<p2p::PeerId, int> absentReads;
  std::map<p2p::PeerId, Clock::time_point> registerNext;
  AddrFailureCounter addrFails;
  std::string relayLine;
  std::string reachAddrs;
  std::deque<std::string> addrsLines;

  // Sets `started` to `now` on first use. Call with `mu` held.
  void initLocked(Clock::time_point now) {
    if (!started) started = now;
  }

  // Remembers why this node closed a connection (the map is emptied first when full).
  void markLocalClose(uint64_t connId, std::string reason);
  // The reason stored for the connection, or empty; removes it.
  std::string takeLocalClose(uint64_t connId);

  // Marks the device in flight; false when it already was (its attempt is running).
  bool begin(const p2p::PeerId& peer);
  void end(const p2p::PeerId& peer);
  // True, and the time recorded, when the last sighting-triggered dial of the device is
  // at least kMdnsDialEvery old.
  bool mdnsDialDue(const p2p::PeerId& peer, Clock::time_point now);
  // Stores the note, stamped `now`, as the device's last dial.
  void noteDial(const p2p::PeerId& peer, dialNote note, Clock::time_point now);

  // --- presence-register holds ---
  struct RegisterCheck {
    bool due = true;
    Duration wait{};  // left of the hold when not due
    int reads = 0;    // consecutive absent reads
  };
  RegisterCheck registerDue(const p2p::PeerId& peer, Clock::time_point now);
  // Counts one more absent read; the hold is 0, 40 s, 120 s, then 300 s. Returns the hold
  // and the new count.
  std::pair<Duration, int> noteAbsent(const p2p::PeerId& peer, Clock::time_point now);
  void notePresent(const p2p::PeerId& peer);
  void resetPresence();

  // --- limited-link upgrade backoff ---
  // Whether an upgrade may start (always when forced) and its attempt number.
  std::pair<bool, int> upgradeDue(const p2p::PeerId& peer, bool forced, Clock::time_point now);
  // Counts a failed upgrade; returns the wait before the next one: 30 s doubled per
  // consecutive failure, at most 600 s.
  Duration upgradeFailed(const p2p::PeerId& peer, Clock::time_point now);
  void upgradeSucceeded(const p2p::PeerId& peer);
  void resetUpgradeBackoff();

  // --- log-line deduplication ---
  // True when `line` is none of the last kAddrsLinesKept publication lines; it is then
  // remembered.
  bool noteAddrsLine(const std::string& line);
  // True when `line` differs from the last one stored in `slot`, which it replaces.
  bool replaceLine(std::string reconnectState::*slot, const std::string& line);
};

}  // namespace core
