// Building blocks of the node's log lines: the muting of repeated lines, the short forms
// of peers, clipboard items and transfers that keep lines readable and free of private
// content, correlation ids, and the local time-zone offset of the session header.
//
// Throttle is thread-safe (its own mutex); every other function is pure or reads only
// process-wide state, and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/format.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// Lets the first line for a key through and mutes the key for a window after it. Used
// so that a refusal repeated by a misbehaving device writes one info line per window.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // True when a line for `key` may be written now: the key has no recorded time, or at
  // least `window` has passed since it. Then now is recorded; otherwise nothing is.
  bool allow(std::string_view key, Duration window);
  bool allow(std::string_view key, Duration window, Clock::time_point now);

 private:
  // Drops entries older than the longest window used so far: they would answer true for
  // any such window anyway, so forgetting them changes no answer, and the map does not
  // grow forever with keys that carry varying text (error texts, share names).
  void prune(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
  Duration longestWindow_{0};
  size_t pruneAbove_ = kPruneFloor;

  static constexpr size_t kPruneFloor = 1024;
};

// The peer form of info lines: the last 8 characters of the base58 ID (all of a
// shorter one).
std::string logPeer(std::string_view peerBase58);
inline std::string logPeer(const p2p::PeerId& peer) { return logPeer(peer.toBase58()); }

// "Device " and the last 6 characters of the base58 ID when it has 9 or more; otherwise
// the whole ID.
std::string shortPeer(std::string_view peerBase58);
inline std::string shortPeer(const p2p::PeerId& peer) { return shortPeer(peer.toBase58()); }

// "<1K", "<16K", "<1M" or ">=1M".
std::string_view sizeClass(uint64_t bytes);

// Names a transfer without naming the file: the first 12 lower-case hex characters of
// SHA-256("ov-pylon-xfer-log-v1|" + text).
std::string xferKey(std::string_view text);

// A fresh correlation id: 6 secure random bytes as 12 lower-case hex characters, or "-"
// when the random source fails.
std::string NewCorrID();

// The local time zone's offset from UTC now, as "+02:00", "+00:00" or "-05:30". The zone
// is looked up again on each call, so a changed system zone shows at once.
std::string tzOffsetText();
// The same text for an offset east of UTC in seconds (seconds beyond whole minutes dropped).
std::string tzOffsetText(long offsetSeconds);

}  // namespace core
