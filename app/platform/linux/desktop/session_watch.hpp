// The system's sleep, wake and mount signals: logind's PrepareForSleep on the system bus,
// with a delay inhibitor held while awake so the app gets to save its state before the
// machine sleeps, and GIO's volume monitor for mounted volumes.
//
// Without a system bus or logind there are no sleep signals; the app then learns of a sleep
// only from its own timers, as it does on any machine.
//
// Threading: constructed and used on the GTK main thread; the callbacks run there.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace app::desktop {

struct SessionCallbacks {
  std::function<void()> willSleep;  // called before the inhibitor is let go
  std::function<void()> didWake;
  std::function<void(const std::string& path)> volumeMounted;
};

class SessionWatch {
 public:
  explicit SessionWatch(SessionCallbacks cb);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  bool holdsInhibitor() const { return inhibitFd_ >= 0; }

 private:
  void takeInhibitor();
  void releaseInhibitor();
  static void onSystemBus(GObject*, GAsyncResult* res, gpointer self);
  static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* params, gpointer self);
  static void onInhibited(GObject* bus, GAsyncResult* res, gpointer self);
  static void onMountAdded(GVolumeMonitor*, GMount* mount, gpointer self);

  SessionCallbacks cb_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* system_ = nullptr;
  guint subscription_ = 0;
  int inhibitFd_ = -1;
  bool inhibiting_ = false;  // an Inhibit call is on its way
  GVolumeMonitor* volumes_ = nullptr;
};

}  // namespace app::desktop
