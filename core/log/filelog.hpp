// The diagnostic log: the append-only log file and the two process-wide hooks through
// which the node library writes its info and debug lines.
//
// Every function here is thread-safe. The log file's two functions share one lock that
// covers a single write(2) per line, so lines from concurrent writers never interleave.
// The hooks may be replaced at any time while other threads write through them: a
// writer keeps the hook it loaded alive until its call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/format.hpp"

namespace core {

// Receives one finished message (without timestamp or line feed).
using LogHook = std::function<void(std::string_view message)>;

struct LogFile {
  // Appends "<timestamp>  <message>\n". Never fails its caller: write errors are ignored
  // and lines written after close() are dropped. Line breaks inside the message are
  // written as the two characters \n (or \r), so one event stays one line even when a
  // message carries text chosen by another device.
  LogHook log;
  // Closes the file; safe to call more than once.
  std::function<void()> close;
};

// Opens (creating when missing) the log file at `path` for appending, with mode 0600, after
// creating its directory and missing parents with mode 0700. When the directory or file
// cannot be made or opened, both functions do nothing.
LogFile OpenLogFile(const std::filesystem::path& path);

// The diagnostic log of a state directory: opens "pylon-linux.log" there and installs it as
// the info hook, and as the debug hook too when PYLON_DEBUG is exactly "1" (any other value,
// "true" included, leaves debug lines off).
inline constexpr std::string_view kLogFileName = "pylon-linux.log";
LogFile OpenStateLog(const std::string& stateDir);

// "2025-03-04T05:06:07.089Z": UTC with exactly three digits of milliseconds.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// Installs the hook of info lines (the always-on log) or debug lines; an empty function
// removes it, after which lines written to it are dropped.
void setInfoLogHook(LogHook hook);
void setDebugLogHook(LogHook hook);

// The installed hooks, or null when empty.
std::shared_ptr<const LogHook> infoLogHook();
std::shared_ptr<const LogHook> debugLogHook();

bool infoLogEnabled();
bool debugLogEnabled();

// An info line. The message is formatted only when the hook is set.
template <class... A>
void ilog(std::string_view format, const A&... args) {
  if (auto hook = infoLogHook()) (*hook)(formatf(format, args...));
}

// A debug line. The message is formatted only when the hook is set.
template <class... A>
void dlog(std::string_view format, const A&... args) {
  if (auto hook = debugLogHook()) (*hook)(formatf(format, args...));
}

// An info line when the info hook is set, otherwise a debug line.
template <class... A>
void ilogOrDebug(std::string_view format, const A&... args) {
  auto hook = infoLogHook();
  if (!hook) hook = debugLogHook();
  if (hook) (*hook)(formatf(format, args...));
}

}  // namespace core
