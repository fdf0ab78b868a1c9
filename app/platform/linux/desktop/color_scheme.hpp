// Follows the desktop's light or dark preference. Desktops publish it through the settings
// portal (org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 says
// nothing); GTK 3 does not read it, so it is handed to GTK's prefer-dark setting, which the
// web view turns into the page's prefers-color-scheme. Without a portal, GTK's own theme
// decides as before.
//
// Threading: constructed and used on the GTK main thread.
#pragma once

#include <gio/gio.h>

namespace app::desktop {

class ColorScheme {
 public:
  explicit ColorScheme(GDBusConnection* session);
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

 private:
  static void onRead(GObject* bus, GAsyncResult* res, gpointer self);
  static void onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self);
  void apply(GVariant* value);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace app::desktop
