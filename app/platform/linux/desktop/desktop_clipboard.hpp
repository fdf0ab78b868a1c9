// The desktop's clipboard (the CLIPBOARD selection) through GTK: text, PNG images, file lists
// as text/uri-list, the secret hint password managers set, and a change counter bumped each
// time the clipboard gets a new owner (our own writes included).
//
// On X11 (and XWayland) GTK reads the clipboard whenever asked. A pure Wayland session gives
// clipboard contents only to the focused window, so reads from the background see nothing
// new there; the front end prefers the X11 backend for that reason.
//
// Threading: constructed on the GTK main thread; every other member may be called from any
// thread and runs its GTK work on the main thread (waiting for it when it has a result).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/linux/desktop/main_queue.hpp"

namespace app::desktop {

class DesktopClipboard {
 public:
  explicit DesktopClipboard(MainQueue& queue);
  ~DesktopClipboard();

  int64_t changeCount() const { return changes_.load(); }
  std::optional<std::string> text();
  void setText(const std::string& text);
  bool concealed();
  std::vector<std::string> filePaths();
  std::optional<std::string> imagePNG();
  void writeFiles(const std::vector<std::string>& paths);
  void writeImagePNG(const std::string& png);

 private:
  static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self);

  MainQueue& queue_;
  GtkClipboard* board_ = nullptr;
  std::atomic<int64_t> changes_{0};
};

// "file:///a%20b" for each absolute path given; relative paths are skipped.
std::vector<std::string> fileURIs(const std::vector<std::string>& paths);
// The same as a text/uri-list: each URI followed by CR LF.
std::string uriList(const std::vector<std::string>& paths);
}  // namespace app::desktop
