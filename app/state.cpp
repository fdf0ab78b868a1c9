/*
 * Turns the app's state record into JSON text and back, and keeps it in one file under the
 * per-user directory. Saving goes through writeState, encodeState and settingsToJson; loading goes
 * through loadState, decodeState and settingsFromJson. A key added on one side has to be added on
 * the other too, or its value is lost at the next load. The functions share no state: the
 * directory from realStateDir or stateDirFor is passed in by the caller.
 */
#include "app/state.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/json_take.hpp"
#include "core/base/statefile.hpp"

namespace app {

namespace {

using json = nlohmann::json;

void makeDir(const std::string& dir) {
  std::error_code ec;
  // An existing folder counts as success and keeps its mode here, so the chmod after it is what
  // closes an older, more open folder to other users.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

ojson settingsToJson(const appSettings& s) {
  ojson j;
  j["captureOff"] = s.captureOff;
  j["shareOff"] = s.shareOff;
  j["imagesOff"] = s.imagesOff;
  j["ttlHours"] = s.ttlHours;
  j["appearance"] = s.appearance;
  j["hotkey"] = s.hotkey;
  j["openOnLaunch"] = s.openOnLaunch;
  j["onTopOff"] = s.onTopOff;
  j["keepConnectedMin"] = s.keepConnectedMin;
  j["localOnly"] = s.localOnly;
  j["autoDetectOff"] = s.autoDetectOff;
  return j;
}

appSettings settingsFromJson(const json& j) {
  appSettings s;
  // Anything but an object gives the defaults, so the caller needs no check of its own.
  if (!j.is_object()) return s;
  take(j, "captureOff", s.captureOff);
  take(j, "shareOff", s.shareOff);
  take(j, "imagesOff", s.imagesOff);
  take(j, "ttlHours", s.ttlHours);
  take(j, "appearance", s.appearance);
  take(j, "hotkey", s.hotkey);
  take(j, "openOnLaunch", s.openOnLaunch);
  take(j, "onTopOff", s.onTopOff);
  take(j, "keepConnectedMin", s.keepConnectedMin);
  take(j, "localOnly", s.localOnly);
  take(j, "autoDetectOff", s.autoDetectOff);
  return s;
}

std::string encodeState(const appState& st) {
  ojson j;
  // The format number is fixed here; st.version, as read from a file, is not written back.
  j["version"] = 1;
  j["code"] = st.code;
  j["paused"] = st.paused;
  // Set to an array first, so that no folders is written as [] and not as null.
  j["folders"] = ojson::array();
  for (const auto& f : st.folders) {
    j["folders"].push_back(ojson{{"name", f.name}, {"path", f.path}, {"rw", f.rw}});
  }
  j["bytesIn"] = st.bytesIn;
  j["bytesOut"] = st.bytesOut;
  j["clipPeers"] = st.clipPeers;
  j["settings"] = settingsToJson(st.settings);
  // decodeState leaves the flag false when the key is absent, so leaving it out loses nothing.
  if (st.clipPaused) j["clipPaused"] = true;
  // A folder name that is not valid UTF-8 is written with U+FFFD in its place rather than
  // failing the whole save.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

appState decodeState(std::string_view text) {
  appState st;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the zero state on the next line.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return st;
  take(j, "version", st.version);
  take(j, "code", st.code);
  take(j, "paused", st.paused);
  if (auto it = j.find("folders"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      // A bad entry is dropped alone and the rest still load; an object that lacks a key is kept,
      // with that field at its default.
      if (!f.is_object()) continue;
      persistedFolder pf;
      take(f, "name", pf.name);
      take(f, "path", pf.path);
      take(f, "rw", pf.rw);
      st.folders.push_back(std::move(pf));
    }
  }
  take(j, "bytesIn", st.bytesIn);
  take(j, "bytesOut", st.bytesOut);
  if (auto it = j.find("clipPeers"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_string()) st.clipPeers.push_back(p.get<std::string>());
    }
  }
  if (auto it = j.find("settings"); it != j.end()) st.settings = settingsFromJson(*it);
  take(j, "clipPaused", st.clipPaused);
  return st;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME joined with
// the default.
std::string xdgHome(const char* var, std::string_view fallback) {
  if (const char* x = std::getenv(var); x != nullptr && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  return core::joinPath(home != nullptr ? home : "", fallback);
}

}  // namespace

std::string configHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }

std::string cacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }

std::string realStateDir() {
  std::string dir = core::joinPath(configHome(), "OrvellaPylon");
  makeDir(dir);
  return dir;
}

std::string stateDirFor(const std::string& realDir, bool demo) {
  // Demo mode gets a folder of its own, so its saves never replace the real state file.
  if (!demo) return realDir;
  std::string dir = core::joinPath(realDir, "demo-mode");
  makeDir(dir);
  return dir;
}

std::string statePath(const std::string& stateDir) {
  return core::joinPath(stateDir, "pylon-state.json");
}

appState loadState(const std::string& stateDir) {
  auto text = core::readSmallFile(statePath(stateDir));
  // A file that can't be read looks the same to the caller as a first start.
  if (!text) return {};
  return decodeState(*text);
}

bool writeState(const std::string& stateDir, const appState& st) {
  return static_cast<bool>(core::writeFileAtomic(statePath(stateDir), encodeState(st), 0600));
}

}  // namespace app
