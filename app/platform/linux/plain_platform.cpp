/*
 * Opens links and files by starting xdg-open as a separate process, and turns launch at login on
 * or off by writing or deleting one autostart file. That file is the only record of the setting,
 * so the query and the switch work from the same path and keep no flag in memory. The registered
 * callbacks are the one piece of state held here, guarded by a mutex and handed out as copies.
 */
#include "app/platform/linux/plain_platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/self_exe.hpp"
#include "app/state.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/statefile.hpp"
#include "core/base/text.hpp"

namespace app {

void PlainPlatform::registerCallbacks(PlatformCallbacks cb) {
  std::lock_guard lock(mu_);
  cb_ = std::move(cb);
}

// Returning a copy lets the caller invoke a callback after the mutex is free, so a callback that
// registers new ones cannot deadlock.
PlatformCallbacks PlainPlatform::callbacks() const {
  std::lock_guard lock(mu_);
  return cb_;
}

p2p::Status checkOpenableURL(const std::string& url) {
  const std::string lower = core::asciiLower(url);
  for (std::string_view scheme : {"https://", "http://", "mailto:"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return {};
  }
  return p2p::fail(p2p::ErrorKind::kInvalidArgument, "not a web or mail address: " + url);
}

p2p::Status PlainPlatform::openURL(const std::string& url) {
  if (auto ok = checkOpenableURL(url); !ok) return ok;
  return spawnDetached("/usr/bin/xdg-open", {url});
}

p2p::Status PlainPlatform::openPath(const std::string& path) {
  // Absolute, so xdg-open never reads it as an option or a URL.
  if (!path.starts_with('/')) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "open: not an absolute path: " + path);
  }
  return spawnDetached("/usr/bin/xdg-open", {path});
}

std::string autostartPath() {
  return core::joinPath(core::joinPath(configHome(), "autostart"),
                        std::string(core::build::kAppID) + ".desktop");
}

std::string autostartEntry(const std::string& exe) {
  // Exec= quoting of the desktop entry format: a path with a space or a reserved character
  // is double-quoted, with ", `, $ and \ escaped by a backslash.
  std::string execArg = exe;
  if (exe.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos) {
    execArg = "\"";
    for (char c : exe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') execArg += '\\';
      execArg += c;
    }
    execArg += '"';
  }
  // A literal '%' in Exec= is written "%%".
  std::string escaped;
  // Runs after the quoting, over the whole argument: /opt/50%/x needs no quotes and becomes
  // /opt/50%%/x.
  for (char c : execArg) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=OV Pylon\nExec=" + escaped +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool PlainPlatform::startupEnabled() {
  struct stat st;
  return ::stat(autostartPath().c_str(), &st) == 0;
}

p2p::Status PlainPlatform::setStartup(bool on) {
  const std::string path = autostartPath();
  if (!on) {
    // A missing file already means off, so ENOENT counts as success and switching off twice works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return p2p::fail(p2p::ErrorKind::kInternal, "remove " + path + ": " + std::strerror(errno));
    }
    return {};
  }
  // Looked up at each switch-on, so the entry names the place the program runs from now.
  auto exe = executablePath();
  if (!exe) return p2p::fail(exe.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return p2p::fail(p2p::ErrorKind::kInternal, "autostart folder: " + ec.message());
  return core::writeFileAtomic(path, autostartEntry(*exe), 0644);
}

}  // namespace app
