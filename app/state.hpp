// The desktop app's own persisted state: where the per-user state directory is, the record
// kept in "pylon-state.json" with its settings, and the connecting-code normalisation used
// to decide whether a stored code can be reused.
//
// Loading never fails (a missing or malformed file gives zero values; a key of the wrong
// JSON type keeps its zero value and the other keys are still taken). Encoding writes the
// keys in the order other tools and older copies of the file expect.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace app {

using ojson = nlohmann::ordered_json;

// The user's settings; also the shape of the settings object the page sends and receives.
struct appSettings {
  bool captureOff = false;
  bool shareOff = false;
  bool imagesOff = false;
  int64_t ttlHours = 0;
  std::string appearance;
  std::string hotkey;
  bool openOnLaunch = false;
  bool onTopOff = false;
  int64_t keepConnectedMin = 0;
  bool localOnly = false;
  bool autoDetectOff = false;

  bool junkCapture() const { return !captureOff; }
  bool junkShare() const { return !shareOff; }
  bool junkImages() const { return !imagesOff; }
  // Lifetime of a junk drawer item in hours: ttlHours when 1 or more, otherwise 24.
  int64_t ttl() const { return ttlHours >= 1 ? ttlHours : 24; }

  bool operator==(const appSettings&) const = default;
};

// The stored form of a shared folder (the in-memory one adds a per-run ID).
struct persistedFolder {
  std::string name;
  std::string path;
  bool rw = false;
  bool operator==(const persistedFolder&) const = default;
};

struct appState {
  int64_t version = 0;
  std::string code;
  bool paused = false;
  std::vector<persistedFolder> folders;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  std::vector<std::string> clipPeers;
  appSettings settings;
  bool clipPaused = false;
};

ojson settingsToJson(const appSettings& s);
// Takes every key of the right type; others keep their zero values.
appSettings settingsFromJson(const nlohmann::json& j);

// Compact JSON with the keys in file order; "clipPaused" only when true.
std::string encodeState(const appState& st);
appState decodeState(std::string_view text);

// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config (HOME from the
// environment) when it is unset or not absolute.
std::string configHome();
// $XDG_CACHE_HOME, or ~/.cache.
std::string cacheHome();
// The per-user state directory: configHome() joined with "OrvellaPylon". Created with its
// parents (mode 0700) on every call; a failure is ignored.
std::string realStateDir();
// `realStateDir`, or its "demo-mode" sub-directory (created 0700) when `demo` is set.
std::string stateDirFor(const std::string& realDir, bool demo);
std::string statePath(const std::string& stateDir);

// Reads the state file of `stateDir`; never fails.
appState loadState(const std::string& stateDir);
// Writes it with mode 0600 through a temporary file and a rename, so a crash mid-write
// leaves the previous file whole. Errors are returned for the log; callers go on.
bool writeState(const std::string& stateDir, const appState& st);

}  // namespace app
