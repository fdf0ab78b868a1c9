// The presence message of the heartbeat protocol: its JSON form, its framed read and
// write, and the rule that decides how long a device shows "awaiting confirmation".
//
// All functions are pure or act only on the stream they are given; thread-safe.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core {

// The presence message, one frame each way on the heartbeat protocol.
struct Heartbeat {
  bool paused = false;
  std::string version;
  std::string product;
  std::vector<std::string> caps;
  bool awaitingConfirm = false;
};

// How long after the last "awaiting confirmation" answer a device still shows that state.
inline constexpr std::chrono::seconds kAwaitingConfirmShown{90};

// {"paused":…,"version":…,"product":…,"caps":[…],"awaitingConfirm":true} in this key
// order; "paused" is always present, the others only when not empty (or true).
nlohmann::ordered_json heartbeatJSON(const Heartbeat& hb);

// Reads a decoded message. Missing or null keys read as empty; a key of the wrong type
// (or a capability that is not text) is a kProtocol error.
p2p::Result<Heartbeat> parseHeartbeat(const nlohmann::json& message);

// One frame each way, as every framed control message (4-byte length, then JSON).
p2p::Status writeHeartbeat(p2p::Writer& w, const Heartbeat& hb);
p2p::Result<Heartbeat> readHeartbeat(p2p::Reader& r);

// The answer to a device whose pairing this node holds for confirmation: the pause flag
// false, "awaitingConfirm" true and nothing else.
Heartbeat heldPairingHeartbeat();

// Whether a device shows "awaiting confirmation" at `now`: it answered so at `awaitingAt`
// at most kAwaitingConfirmShown ago, and no heartbeat was recorded after that answer.
bool awaitingConfirmAt(std::optional<std::chrono::system_clock::time_point> awaitingAt,
                       std::optional<std::chrono::system_clock::time_point> lastBeat,
                       std::chrono::system_clock::time_point now);

}  // namespace core
