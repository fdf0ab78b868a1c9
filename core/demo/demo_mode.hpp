// Demo mode: the process-wide flag, where its data lives and how it is switched.
//
// Demo mode runs the program on a separate state folder ("demo-mode" inside the real one),
// so recordings show made-up data and the user's own files are neither read nor changed. It
// is on when the environment variable OV_PYLON_DEMO says so or when the marker file
// "demo-mode.enabled" is in the real state folder. The marker holds the time it was written;
// a copy of it in the demo folder's "session" file tells a restart within one demo session
// from a new session.
//
// Thread-safety: the flag is an atomic, set once at startup and read from any thread. The
// file functions keep no state.
#pragma once

#include <chrono>
#include <string>

#include "p2p/base/error.hpp"

namespace core {

inline constexpr std::string_view kDemoEnvVar = "OV_PYLON_DEMO";
inline constexpr std::string_view kDemoMarkerFile = "demo-mode.enabled";
inline constexpr std::string_view kDemoDirName = "demo-mode";
inline constexpr std::string_view kDemoSessionFile = "session";

// The process-wide demo flag. Startup sets it once; a running process never leaves demo
// mode (switching restarts the program).
void setDemoMode(bool on);
bool demoMode();

// True when OV_PYLON_DEMO, trimmed, is "1" or "true" in any letter case; otherwise true when
// the marker file is in `realStateDir`.
bool DemoEnabledFor(const std::string& realStateDir);

// The demo state folder inside `realStateDir`, created (mode 0700) when missing. A folder
// that cannot be created is still returned; later reads and writes then fail quietly.
std::string DemoStateDir(const std::string& realStateDir);

// Writes the marker (the Unix time of `now` in nanoseconds and a line feed, mode 0600) or
// deletes it; a marker that is already gone is not an error.
p2p::Status SetDemoMarker(
    const std::string& realStateDir, bool on,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when a new demo session began: the marker's content (or "env" when there is no
// readable marker, demo mode then coming from the environment) differs from the session
// file, which then takes the new value. A new session makes startup drop the stored code.
bool DemoNewSession(const std::string& realStateDir, const std::string& demoDir);

}  // namespace core
