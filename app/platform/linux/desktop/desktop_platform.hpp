// The desktop operations on a Linux desktop: the window (through the front end), the tray,
// notifications, the clipboard, the folder picker, URLs through the desktop's handlers, and
// the sleep, wake and mount signals; launch at login is the plain platform's autostart entry.
//
// Threading: constructed on the GTK main thread after GTK is initialised; every operation may
// be called from any thread (window work is queued to the main thread).
#pragma once

#include <functional>
#include <memory>

#include "app/platform/linux/desktop/desktop_clipboard.hpp"
#include "app/platform/linux/desktop/main_queue.hpp"
#include "app/platform/linux/desktop/notifier.hpp"
#include "app/platform/linux/desktop/session_watch.hpp"
#include "app/platform/linux/desktop/tray.hpp"
#include "app/platform/linux/plain_platform.hpp"

namespace app::desktop {

// What the platform needs of the window it serves (set by the front end once it exists).
struct WindowOps {
  std::function<void()> present;
  std::function<void()> hide;
};

class DesktopPlatform : public PlainPlatform {
 public:
  explicit DesktopPlatform(MainQueue& queue);
  ~DesktopPlatform() override;

  void setWindow(WindowOps ops);
  // The tray's clipboard entry follows the state (main thread).
  void refreshTray();

  void registerCallbacks(PlatformCallbacks cb) override;
  void installShell() override;
  void surfaceFront() override;
  void hideWindow() override;
  p2p::Status openURL(const std::string& url) override;
  p2p::Status openPath(const std::string& path) override;
  void notify(const std::string& title, const std::string& text) override;
  std::optional<std::string> clipboardText() override { return clipboard_.text(); }
  void setClipboardText(const std::string& text) override { clipboard_.setText(text); }
  int64_t clipChangeCount() override { return clipboard_.changeCount(); }
  bool clipConcealed() override { return clipboard_.concealed(); }
  std::vector<std::string> clipFilePaths() override { return clipboard_.filePaths(); }
  std::optional<std::string> clipImagePNG() override { return clipboard_.imagePNG(); }
  void clipWriteFiles(const std::vector<std::string>& paths) override {
    clipboard_.writeFiles(paths);
  }
  void clipWriteImagePNG(const std::string& png) override { clipboard_.writeImagePNG(png); }
  std::optional<std::string> pickFolder() override;
  std::optional<std::string> pickFile(const std::string& title,
                                      const std::vector<std::string>& patterns) override;

 private:
  MainQueue& queue_;
  DesktopClipboard clipboard_;
  Notifier notifier_;
  WindowOps window_;                       // main thread
  std::unique_ptr<SessionWatch> session_;  // main thread
  std::unique_ptr<Tray> tray_;             // main thread
};

}  // namespace app::desktop
