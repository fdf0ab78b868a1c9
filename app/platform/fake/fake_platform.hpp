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
  p2p::Status openPath(const std::string& path) override;
  void notify(const std::string& title, const std::string& text) override;
  std::optional<std::string> clipboardText() override;
  void setClipboardText(const std::string& text) override;
  int64_t clipChangeCount() override;
  bool clipConcealed() override;
  std::vector<std::string> clipFilePaths() override;
  std::optional<std::string> clipImagePNG() override;
  void clipWriteFiles(const std::vector<std::string>& paths) override;
  void clipWriteImagePNG(const std::string& png) override;
  std::optional<std::string> pickFolder() override;
  std::optional<std::string> pickFile(const std::string& title,
                                      const std::vector<std::string>& patterns) override;
  bool startupEnabled() override;
  p2p::Status setStartup(bool on) override;

  // --- the test's side ---
  void setPickedFolder(std::optional<std::string> path);
  void setPickedFile(std::optional<std::string> path);
  // What another program put on the clipboard; each call counts as one change.
  struct Clip {
    std::optional<std::string> text{};
    std::optional<std::string> png{};
    std::vector<std::string> files{};
    bool concealed = false;
  };
  void setClip(Clip clip);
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
  std::optional<std::string> pickedFile_;
  Clip clip_;
  int64_t clipCount_ = 0;
  bool startup_ = false;
};

}  // namespace app
