// The traffic policy of limited links: when the only live link to a device is a relay
// circuit under the relay's limits, which kinds of traffic may still use it, the refusal
// error and sentence shown to the user, and the texts of the muted log lines.
//
// Everything here is pure and thread-safe. The node reads the link mode from its live
// connections, applies its log throttle with the keys and mute times below, and writes
// the lines these functions build.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"
#include "p2p/net/connection_info.hpp"

namespace core {

// The kind of traffic a stream carries. Values outside the list can arrive from callers
// that compute the class; they print as "unknown" and are never carried on a limited link.
enum class trafficClass : int {
  kPresence = 0,   // heartbeats
  kPairing = 1,    // the pairing request
  kClipboard = 2,  // one clipboard item
  kMetadata = 3,   // small control data, decided like clipboard
  kTransfer = 4,   // fetching an offered file
  kShares = 5,     // folder serving (SFTP, WebDAV), inbound only
};

// "presence", "pairing", "clipboard", "metadata", "transfer", "shares" or "unknown".
std::string_view trafficClassText(trafficClass cls);

// How a device is linked right now.
enum class LinkMode {
  kUsable,       // at least one live connection is not limited
  kLimitedOnly,  // live connections exist and all of them are limited
  kNone,         // no live connection
};

// The link mode from a device's connections; closed ones are ignored.
LinkMode linkModeOf(std::span<const p2p::ConnectionInfo> conns);

// The most one item may weigh on a limited link: 96 KiB (shown as 96KB in the log).
inline constexpr int64_t kLimitedItemCap = 98304;

inline constexpr std::chrono::seconds kLimitedRefusalMute{30};
inline constexpr std::chrono::minutes kLimitedCarryMute{5};
inline constexpr std::chrono::seconds kLimitedServeMute{30};

struct LimitedDecision {
  bool allowed = false;
  // The stream must carry the stack's permission to use a limited connection.
  bool needsPermission = false;
  // The reason given with that permission; empty when no permission is needed.
  std::string reason;
};

// Whether traffic of `cls` and `size` bytes may go to a device whose link mode is `mode`.
// Only a limited-only link restricts anything: presence and pairing go with permission,
// clipboard and metadata go with permission up to kLimitedItemCap bytes, everything else
// (transfer, shares and unknown classes) is refused.
LimitedDecision decideLimited(LinkMode mode, trafficClass cls, int64_t size);

// The user-facing refusal sentence. An empty label reads "that device".
std::string limitedRefusalSentence(trafficClass cls, std::string_view deviceLabel);

// The size bucket of the refusal line: "-", "<1K", "<16K", "<1M" or ">=1M".
std::string_view limitedSizeBucket(int64_t size);

// The sentinel every limited-link refusal wraps; its message is "relay-only link" and
// its kind ErrorKind::kLimited, the stack's own kind for a connection under relay limits.
p2p::Error relayOnlySentinel();

// A refusal error: its message is `sentence` and it wraps the sentinel, so
// `err.is(p2p::ErrorKind::kLimited)` holds for it and for any error wrapping it.
p2p::Error makeLimitedError(std::string sentence);

// True for the classes a serving handler refuses when the stream arrives over a limited
// connection (shares and transfer).
bool refusesInboundOnLimited(trafficClass cls);

// Throttle keys of the three muted lines: prefix + "|" + class text + "|" + peer ID.
std::string limitedRefusalKey(trafficClass cls, std::string_view peerB58);
std::string limitedCarryKey(trafficClass cls, std::string_view peerB58);
std::string limitedServeKey(trafficClass cls, std::string_view peerB58);

// The info line of an outbound refusal (mute time kLimitedRefusalMute).
std::string limitedRefusalLine(std::string_view peerShort, trafficClass cls, int64_t size,
                               std::string_view sentence);
// The info line of traffic carried over a limited link (mute time kLimitedCarryMute).
std::string limitedCarryLine(std::string_view peerShort, trafficClass cls);
// The info line of a serving handler that refused a stream arriving over a limited
// connection (mute time kLimitedServeMute).
std::string limitedInboundRefusalLine(std::string_view peerShort, trafficClass cls);

}  // namespace core
