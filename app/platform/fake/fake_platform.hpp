// A platform for tests: records what the logic asked of the desktop and lets the test play
// the desktop's part (the picked folder, the clipboard, sleep and wake).
//
// Thread-safety: every member may be used from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/platform/platform.hpp"

namespace app {

class FakePlatform : public Platform {
 public:
  void registerCallbacks(PlatformCallbacks cb) override;
  void installShell() override { record("installShell"); }
  void surfaceFront() override { record("surfaceFront"); }
  void hideWindow() override { record("hideWindow"); }
  p2p::Status openURL(const std::string& url) override;
  void notify(const std::string& title, const std::string& text) override;
  std::optional<std::string> clipboardText() override;
  void setClipboardText(const std::string& text) override;
  std::optional<std::string> pickFolder() override;
  bool startupEnabled() override;
  p2p::Status setStartup(bool on) override;

  // --- the test's side ---
  void setPickedFolder(std::optional<std::string> path);
  // Every call so far, as "name" or "name:argument".
  std::vector<std::string> calls() const;
  size_t count(std::string_view call) const;
  PlatformCallbacks callbacks() const;

 private:
  void record(std::string call);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  PlatformCallbacks cb_;
  std::optional<std::string> picked_;
  std::optional<std::string> clipboard_;
  bool startup_ = false;
};

}  // namespace app
