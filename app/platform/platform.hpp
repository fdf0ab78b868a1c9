// Everything the desktop shell needs from the desktop beyond files, sockets and processes:
// windows, the tray, the clipboard, notifications, the folder picker, URLs, autostart and
// the system's sleep, wake and mount signals. The logic depends only on this interface; the
// Linux implementation (linux/) and the recording fake of the tests (fake/) provide it.
//
// Thread-safety: every operation may be called from any thread. Operations that touch
// windows queue their work to the UI thread and return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/error.hpp"

namespace app {

// The callbacks by which the desktop reaches the logic. Each may arrive on any thread.
struct PlatformCallbacks {
  std::function<void()> willSleep;
  std::function<void()> didWake;
  std::function<void(const std::string& path)> volumeMounted;
  // 0 "on", 1 "paused", 2 "off": what the tray's clipboard entry shows.
  std::function<int()> clipState;
  std::function<void()> toggleClip;
  // The tray's and the application menu's Quit entries.
  std::function<void()> quit;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Installs the sleep/wake and mount observers and remembers the tray's callbacks.
  virtual void registerCallbacks(PlatformCallbacks cb) = 0;
  // Application menu, tray item, close-to-hide and re-show on activation; once.
  virtual void installShell() = 0;
  virtual void surfaceFront() = 0;
  virtual void hideWindow() = 0;

  // Opens a URL with the desktop's default handler; only a start failure is reported.
  virtual p2p::Status openURL(const std::string& url) = 0;
  // Opens a local file or folder (an absolute path) with the desktop's default
  // application for it; only a start failure is reported.
  virtual p2p::Status openPath(const std::string& path) = 0;
  // A desktop notification; best effort.
  virtual void notify(const std::string& title, const std::string& text) = 0;

  // The clipboard's text, when it holds text that is not white space alone.
  virtual std::optional<std::string> clipboardText() = 0;
  virtual void setClipboardText(const std::string& text) = 0;
  // A number that changes each time the clipboard gets new content (ours included).
  virtual int64_t clipChangeCount() = 0;
  // The content is marked secret by the program that put it there (a password manager).
  virtual bool clipConcealed() = 0;
  // The local files on the clipboard, as absolute paths; empty when there are none.
  virtual std::vector<std::string> clipFilePaths() = 0;
  // The clipboard's image as PNG bytes (other image types converted), when it holds one.
  virtual std::optional<std::string> clipImagePNG() = 0;
  // Replace the clipboard's content with files, or with a PNG image (the bytes as given).
  virtual void clipWriteFiles(const std::vector<std::string>& paths) = 0;
  virtual void clipWriteImagePNG(const std::string& png) = 0;

  // Shows the folder picker and waits; the chosen absolute path, or nothing.
  virtual std::optional<std::string> pickFolder() = 0;
  // Shows a picker for one existing file whose name matches one of `patterns` (shell
  // patterns such as "*.tar.gz") and waits; the chosen absolute path, or nothing.
  virtual std::optional<std::string> pickFile(const std::string& title,
                                              const std::vector<std::string>& patterns) = 0;

  // Launch at login.
  virtual bool startupEnabled() = 0;
  virtual p2p::Status setStartup(bool on) = 0;
};

}  // namespace app
