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
  void notify(const std::string&, const std::string&) override {}
  std::optional<std::string> clipboardText() override { return std::nullopt; }
  void setClipboardText(const std::string&) override {}
  std::optional<std::string> pickFolder() override { return std::nullopt; }
  bool startupEnabled() override;
  p2p::Status setStartup(bool on) override;

 protected:
  PlatformCallbacks callbacks() const;

 private:
  mutable std::mutex mu_;
  PlatformCallbacks cb_;
};

// "$XDG_CONFIG_HOME/autostart/<app id>.desktop" (default ~/.config/autostart).
std::string autostartPath();
// The entry's text for `exe`.
std::string autostartEntry(const std::string& exe);

}  // namespace app
