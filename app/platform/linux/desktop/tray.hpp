// The tray item: a StatusNotifierItem (through Ayatana AppIndicator) with the app's small
// menu: "Open OV Pylon", the clipboard switch, "Quit OV Pylon". The clipboard entry shows the
// clipboard state. The menu is exported over D-Bus and a host's "about to show" never reaches
// a GTK menu, so the entry is rebuilt whenever the page's state changes instead. Desktops
// without a tray host simply show no item.
//
// Threading: constructed and used on the GTK main thread; the callbacks run there.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace app::desktop {

struct TrayCallbacks {
  std::function<void()> open;
  std::function<void()> toggleClip;
  std::function<void()> quit;
  // 0 on, 1 paused, 2 off.
  std::function<int()> clipState;
};

// The clipboard entry's text for a state.
std::string clipEntryLabel(int state);

class Tray {
 public:
  // `iconDir` is a folder the tray host can read the icon from (written here).
  Tray(const std::string& id, const std::string& iconDir, TrayCallbacks cb);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the clipboard entry for the current state.
  void refresh();

 private:
  static void onOpen(GtkMenuItem*, gpointer self);
  static void onToggle(GtkMenuItem*, gpointer self);
  static void onQuit(GtkMenuItem*, gpointer self);

  TrayCallbacks cb_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* clipItem_ = nullptr;
  bool updating_ = false;  // refresh() sets the check mark; that is no click
};

}  // namespace app::desktop
