// The desktop operations that need no toolkit: URLs through xdg-open and launch at login
// through an XDG autostart entry. Everything that needs a display (windows, tray,
// clipboard, notifications, the folder picker) does nothing here; the headless app runs
// on it, and the desktop platform builds on it.
#pragma once

#include <mutex>

#include "app/platform/platform.hpp"

namespace app {

class PlainPlatform : public Platform {
 public:
  void registerCallbacks(PlatformCallbacks cb) override;
  void installShell() override {}
  void surfaceFront() override {}
  void hideWindow() override {}
  p2p::Status openURL(const std::string& url) override;
  p2p::Status openPath(const std::string& path) override;
  void notify(const std::string&, const std::string&) override {}
  std::optional<std::string> clipboardText() override { return std::nullopt; }
  void setClipboardText(const std::string&) override {}
  int64_t clipChangeCount() override { return 0; }
  bool clipConcealed() override { return false; }
  std::vector<std::string> clipFilePaths() override { return {}; }
  std::optional<std::string> clipImagePNG() override { return std::nullopt; }
  void clipWriteFiles(const std::vector<std::string>&) override {}
  void clipWriteImagePNG(const std::string&) override {}
  std::optional<std::string> pickFolder() override { return std::nullopt; }
  std::optional<std::string> pickFile(const std::string&,
                                      const std::vector<std::string>&) override {
    return std::nullopt;
  }
  bool startupEnabled() override;
  p2p::Status setStartup(bool on) override;

 protected:
  PlatformCallbacks callbacks() const;

 private:
  mutable std::mutex mu_;
  PlatformCallbacks cb_;
};

// URLs handed to the desktop's handlers are web pages and mail addresses only: the page
// opens links and update pages, and an update page's address may come from another device,
// so a file: or custom-scheme URL (which a handler might run) is refused.
p2p::Status checkOpenableURL(const std::string& url);

// "$XDG_CONFIG_HOME/autostart/<app id>.desktop" (default ~/.config/autostart).
std::string autostartPath();
// The entry's text for `exe`.
std::string autostartEntry(const std::string& exe);

}  // namespace app
