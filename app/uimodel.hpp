// The records the page renders: the whole-page snapshot `uiState` with its parts, the live
// payload, activity events and throughput samples, each with its JSON form (keys in the order
// the page and the stored files use; optional keys left out when empty). Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"

namespace app {

struct uiConnect {
  bool busy = false;
  std::string error;
};

struct uiStatus {
  bool connected = false;
  bool pairingOpen = false;
  bool paused = false;
  std::string tone, word, line, summary;
};

struct uiFolder {
  std::string id, name, path;
  bool rw = false;
};

struct uiDevice {
  std::string id, name;
  bool connected = false, overLAN = false, relayed = false;
  std::string ip, transport, confirm;
  bool clipShare = false;
  bool paused = false;
  std::string version;
  int64_t lastBeat = 0;
  double rateIn = 0, rateOut = 0;
  int64_t totalIn = 0, totalOut = 0;
};

struct uiActivity {
  int64_t totalIn = 0, totalOut = 0;
  double rateIn = 0, rateOut = 0;
};

struct uiJunk {
  std::string id, kind, origin, preview, thumb;
  int64_t expires = 0;
  std::string xfer;
};

struct uiEvent {
  int64_t time = 0;
  std::string kind, peer, name, text, category;
  int64_t fileCount = 0;
  bool operator==(const uiEvent&) const = default;
};

struct histSample {
  int64_t t = 0;
  double i = 0, o = 0;
  bool operator==(const histSample&) const = default;
};

struct uiUpdate {
  bool available = false;
  std::string latest, notes, url, source;
};

struct uiPending {
  std::string id, name, confirm, version;
};

struct uiState {
  uiConnect connect;
  std::string code;
  std::string version;
  uiStatus status;
  std::vector<uiFolder> folders;
  std::vector<uiDevice> devices;
  uiActivity activity;
  std::vector<uiJunk> junk;
  bool startup = false;
  appSettings settings;
  int64_t autoDisconnect = 0;
  std::string beat;
  uiUpdate update;
  std::vector<uiEvent> events;  // newest first
  int64_t historyStart = 0;
  std::vector<uiPending> pending;
  bool demo = false;
  bool clipPaused = false;
  std::string clipState;
};

// This device's direct link as "goDirectLink" gives it: empty and not reachable when the
// device has no public or relay address.
struct uiDirect {
  std::string link;
  bool reachable = false;
};

struct devRate {
  std::string id;
  double rateIn = 0, rateOut = 0;
  int64_t totalIn = 0, totalOut = 0;
};

struct livePayload {
  uiActivity activity;
  std::optional<std::vector<devRate>> devRates;  // null when no device is connected
  std::string beat;
};

ojson toJson(const uiEvent& e);
ojson toJson(const histSample& s);
ojson toJson(const uiState& s);
ojson toJson(const livePayload& p);
ojson toJson(const uiDirect& d);
// Reads a stored event or sample; fields of the wrong type keep their zero values.
uiEvent eventFromJson(const nlohmann::json& j);
histSample sampleFromJson(const nlohmann::json& j);

// "last handshake 5s ago" / "…3m ago" / "…2h ago" from the newest heartbeat time of the
// connected devices; empty when there is none.
std::string beatText(int64_t lastBeatUnix, int64_t nowUnix);

// Compact JSON as the page receives it; invalid UTF-8 becomes U+FFFD.
std::string dumpCompact(const ojson& j);

}  // namespace app
