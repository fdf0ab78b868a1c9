// Desktop notifications through org.freedesktop.Notifications on the session bus. Best
// effort: with no session bus or no notification server nothing is shown and nothing fails.
// A session bus is only used when one is known (the environment names it, or the user's
// runtime folder has one); none is started for us.
//
// Threading: constructed on the GTK main thread; notify() may be called from any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

namespace app::desktop {

class Notifier {
 public:
  explicit Notifier(std::string appName, std::string iconName);
  ~Notifier();

  void notify(const std::string& title, const std::string& text);

 private:
  static void onCapabilities(GObject* bus, GAsyncResult* res, gpointer self);

  const std::string appName_, iconName_;
  GDBusConnection* bus_ = nullptr;
  // Servers that read markup in the body get it escaped, so the text shows as written.
  std::atomic<bool> bodyMarkup_{true};
};

// The session bus when one is known, else null (never an autolaunched one).
GDBusConnection* knownSessionBus();

}  // namespace app::desktop
