#include "core/presence/heartbeat_msg.hpp"

#include <string>
#include <vector>

#include "core/node/node.hpp"
#include "core/wire/client.hpp"

namespace core {

nlohmann::ordered_json heartbeatJSON(const Heartbeat& hb) {
  nlohmann::ordered_json j;
  j["paused"] = hb.paused;
  if (!hb.version.empty()) j["version"] = hb.version;
  if (!hb.product.empty()) j["product"] = hb.product;
  if (!hb.caps.empty()) j["caps"] = hb.caps;
  if (hb.awaitingConfirm) j["awaitingConfirm"] = true;
  return j;
}

p2p::Result<Heartbeat> parseHeartbeat(const nlohmann::json& message) {
  Heartbeat hb;
  if (auto st = getField(message, "paused", hb.paused); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "version", hb.version); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "product", hb.product); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "caps", hb.caps); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "awaitingConfirm", hb.awaitingConfirm); !st) {
    return p2p::fail(st.error());
  }
  return hb;
}

p2p::Status writeHeartbeat(p2p::Writer& w, const Heartbeat& hb) {
  return writeJSON(w, heartbeatJSON(hb));
}

p2p::Result<Heartbeat> readHeartbeat(p2p::Reader& r) {
  nlohmann::json message;
  if (auto st = readJSON(r, message); !st) return p2p::fail(st.error());
  return parseHeartbeat(message);
}

Heartbeat heldPairingHeartbeat() {
  Heartbeat hb;
  hb.awaitingConfirm = true;
  return hb;
}

bool awaitingConfirmAt(std::optional<std::chrono::system_clock::time_point> awaitingAt,
                       std::optional<std::chrono::system_clock::time_point> lastBeat,
                       std::chrono::system_clock::time_point now) {
  if (!awaitingAt || now - *awaitingAt > kAwaitingConfirmShown) return false;
  return !lastBeat || *lastBeat <= *awaitingAt;
}

}  // namespace core
