/*
 * Builds a GTK menu and hands it to the indicator, which shows it in the tray. Clicks go out
 * through TrayCallbacks, while refresh() reads clipState and brings the clipboard entry's label
 * and check mark in line with it. Setting the mark from code raises the same signal as a click, so
 * updating_ tells the two apart. The state itself is not stored here.
 */
#include "app/platform/linux/desktop/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "core/base/statefile.hpp"

namespace app::desktop {

namespace {

// Both the file written to iconDir and the indicator use this name, so ov-pylon-tray.svg is what
// the host looks up.
constexpr const char* kIconName = "ov-pylon-tray";

// Two arrows, one each way, drawn light enough for the dark panels most desktops have and
// dark enough to read on a light one.
constexpr std::string_view kIconSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<g fill="none" stroke="#d8dce3" stroke-width="2" stroke-linecap="round" )"
    R"(stroke-linejoin="round"><path d="M4 8h13M13.5 4.5 17 8l-3.5 3.5"/>)"
    R"(<path d="M18 14H5M8.5 10.5 5 14l3.5 3.5"/></g></svg>)";

}  // namespace

// Each text names the present state and what a click does next. A value other than 0 or 1 reads as
// off.
std::string clipEntryLabel(int state) {
  switch (state) {
    case 0:
      return "● Clipboard sharing on — click to pause";
    case 1:
      return "● Clipboard sharing paused — click to turn on";
    default:
      return "● Clipboard sharing off — click to turn on";
  }
}

Tray::Tray(const std::string& id, const std::string& iconDir, TrayCallbacks cb)
    : cb_(std::move(cb)) {
  // Errors from making the folder or writing the icon are dropped, so a read-only disk does not
  // stop the tray from being built. The icon is written before the indicator that refers to it
  // exists.
  std::error_code ec;
  std::filesystem::create_directories(iconDir, ec);
  (void)core::writeFileAtomic(core::joinPath(iconDir, std::string(kIconName) + ".svg"),
                              std::string(kIconSVG), 0644);

  menu_ = gtk_menu_new();
  auto add = [this](GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  };
  GtkWidget* open = gtk_menu_item_new_with_label("Open OV Pylon");
  g_signal_connect(open, "activate", G_CALLBACK(&Tray::onOpen), this);
  add(open);
  add(gtk_separator_menu_item_new());
  // The "off" text is a starting value; the refresh() at the end of the constructor replaces it
  // with the current state.
  clipItem_ = gtk_check_menu_item_new_with_label(clipEntryLabel(2).c_str());
  g_signal_connect(clipItem_, "activate", G_CALLBACK(&Tray::onToggle), this);
  add(clipItem_);
  add(gtk_separator_menu_item_new());
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit OV Pylon");
  g_signal_connect(quit, "activate", G_CALLBACK(&Tray::onQuit), this);
  add(quit);

  AppIndicator* ind = app_indicator_new_with_path(
      id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
  app_indicator_set_title(ind, "OV Pylon");
  // A new indicator starts out passive, which hides it, until its status is set to active.
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  indicator_ = ind;
  refresh();
}

Tray::~Tray() {
  // The menu is not released here, because the indicator took over its reference in
  // app_indicator_set_menu.
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

void Tray::refresh() {
  // Without a clipState callback the entry reads as off.
  const int state = cb_.clipState ? cb_.clipState() : 2;
  const std::string label = clipEntryLabel(state);
  // Compared first, so that an unchanged state causes no needless update of the exported menu.
  if (label != gtk_menu_item_get_label(GTK_MENU_ITEM(clipItem_))) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(clipItem_), label.c_str());
  }
  const gboolean checked = state != 0 ? TRUE : FALSE;
  if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(clipItem_)) != checked) {
    // gtk_check_menu_item_set_active emits "activate" before it returns, which lands in onToggle.
    // Without the flag a mere refresh would call toggleClip and switch the clipboard sharing.
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(clipItem_), checked);
    updating_ = false;
  }
}

void Tray::onOpen(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  if (self->cb_.open) self->cb_.open();
}

void Tray::onToggle(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  // The signal came from refresh() setting the mark, so there is no click to act on.
  if (self->updating_) return;
  if (self->cb_.toggleClip) self->cb_.toggleClip();
  // The click flipped the check mark; the state decides it, once the switch has acted.
  self->refresh();
}

void Tray::onQuit(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  if (self->cb_.quit) self->cb_.quit();
}

}  // namespace app::desktop
