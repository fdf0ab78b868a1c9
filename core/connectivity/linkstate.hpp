// Link quality of a paired device and the log lines about it: the device state derived
// from its live connections, the named reason of every state change, the lines written
// when a connection opens or closes, and the rules and text of the periodic link summary
// and stuck-device diagnostic lines.
//
// Everything here is pure and thread-safe; the node feeds in connection snapshots,
// clocks and bookkeeping it read under its locks.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/format.hpp"
#include "core/connectivity/reconnect_state.hpp"
#include "p2p/net/connection_info.hpp"

namespace core {

inline constexpr std::string_view kStateDirect = "connected(direct)";
inline constexpr std::string_view kStateRelayed = "connected(relayed)";
inline constexpr std::string_view kStateRelayedLimited = "connected(relayed-limited)";
inline constexpr std::string_view kStateDisconnected = "disconnected";

// How long after a usable connection opens the device's limited links are closed.
inline constexpr std::chrono::seconds kSupersedeDelay{3};
// A link summary line that did not change is repeated at most this often.
inline constexpr std::chrono::seconds kLinkRepeatEvery{300};
// A device without a usable link for this long gets a diagnostic line...
inline constexpr std::chrono::seconds kStuckAfter{120};
// ...and then at most one per this interval.
inline constexpr std::chrono::seconds kStuckDiagEvery{600};

// The device state of its connections (closed ones are skipped): "connected(direct)" when
// a connection is neither limited nor a relay circuit (no remote address counts as
// direct), "connected(relayed)" when an unlimited one is a circuit, "connected(relayed-
// limited)" when all are limited, "disconnected" when there are none.
std::string deviceStateOf(std::span<const p2p::ConnectionInfo> conns);

// The named reason of a change from `from` to `to`. `hint` is a local-close reason
// ("user-disconnect", "superseded-by-usable-link", …), "paired", or empty.
std::string deviceTransitionReason(std::string_view from, std::string_view to,
                                   std::string_view hint);

// "conns=%d (direct=%d, relayed=%d, limited=%d)" over all of `conns`.
std::string connCounts(std::span<const p2p::ConnectionInfo> conns);

// "inbound", "outbound" or "unknown".
std::string_view directionText(p2p::Direction d);

// Rounds to whole seconds, halves away from zero.
Duration roundToSeconds(Duration d);

// "conn: CONNECTED    peer=… dir=… limited=… transport=… addr=…".
std::string connOpenedLine(const p2p::ConnectionInfo& c);
// "conn: DISCONNECTED peer=… dir=… limited=… transport=… age=… reason=… addr=…". The
// age is "-" when the opening time is unknown (zero); the reason is
// "closed-by-pylon(<reason>)" when this node recorded one, else "not-closed-by-pylon".
std::string connClosedLine(const p2p::ConnectionInfo& c, std::string_view localCloseReason,
                           std::chrono::system_clock::time_point now);

// Whether a link summary line is due for a device whose state is now `state` ("down" or
// a linkState text), given the last state written for it and when. "down" is written
// only after a different state was written; another state when it is new, changed, or
// was last written kLinkRepeatEvery ago or earlier.
bool linkLineDue(
    const std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>& last,
    std::string_view state, std::chrono::steady_clock::time_point now);

// Whether a device stuck without a usable link for `stuckFor` gets a diagnostic line now.
bool stuckDiagDue(std::chrono::steady_clock::duration stuckFor,
                  std::optional<std::chrono::steady_clock::time_point> lastLine,
                  std::chrono::steady_clock::time_point now);

// What a stuck-device diagnostic line reports.
struct StuckDiag {
  std::chrono::steady_clock::time_point now;
  std::string peer;  // the short (log) form
  std::string state;
  std::chrono::steady_clock::duration stuckFor{};
  std::string counts;    // connCounts of the live connections
  std::string knownMix;  // the address mix of the address book's addresses
  bool lanSighting = false;
  std::string reach;      // the node's reachability text
  std::string relayLine;  // the node's last relay line, with or without "relay: "
  std::optional<dialNote> lastDial;
  int upFails = 0;
  std::chrono::steady_clock::time_point upNext;
  int absentReads = 0;
  std::chrono::steady_clock::time_point registerNext;
};

// "diag: peer=… state=… for=… conns=… known-addrs=[…] lan-sighting=… reach=… relay=[…]
// last-dial=[…]" and the upgrade and register suffixes when their counts are above zero.
std::string stuckDiagLine(const StuckDiag& d);

}  // namespace core
