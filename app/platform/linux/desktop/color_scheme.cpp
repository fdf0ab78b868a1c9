/*
 * Learns the preference in two ways, one asynchronous read at the start and a signal for each
 * later change, and feeds both into apply(). Both callbacks carry a raw pointer to the object, so
 * the destructor has to cut them off. Without a session bus nothing is started and nothing has to
 * be undone.
 */
#include "app/platform/linux/desktop/color_scheme.hpp"

#include <gtk/gtk.h>

#include <string_view>

#include "core/log/filelog.hpp"

namespace app::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

}  // namespace

ColorScheme::ColorScheme(GDBusConnection* session) {
  // bus_ stays null here, which tells the destructor that there is nothing to release.
  if (session == nullptr) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(session));
  cancel_ = g_cancellable_new();
  // Subscribed before the read is sent, so a change in between is not missed. kNamespace filters
  // on the signal's first argument.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged",
                                                     kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &ColorScheme::onChanged, this, nullptr);
  // Read answers the value wrapped in one variant more than the setting itself (older
  // portals wrap it twice); apply() unwraps whatever comes.
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, cancel_, &ColorScheme::onRead, this);
}

ColorScheme::~ColorScheme() {
  if (bus_ == nullptr) return;
  // The pending read still completes after this, but with a cancelled error, and onRead() then
  // returns without touching the object, which may be gone.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  // Needs the connection, so it comes before the reference is given up.
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

void ColorScheme::onRead(GObject* bus, GAsyncResult* res, gpointer p) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
  if (reply == nullptr) {
    // No portal (or none with this setting): GTK's theme keeps deciding.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // A cancelled read is the destructor's doing and not worth a log line.
      core::dlog("desktop: no color-scheme setting (%s)", err->message);
    }
    g_error_free(err);
    return;
  }
  GVariant* value = nullptr;
  // "v" hands out a new reference, released below apart from the reply's own.
  g_variant_get(reply, "(v)", &value);
  static_cast<ColorScheme*>(p)->apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ColorScheme::onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer p) {
  // A signal of another shape is ignored, since the format string below must match the type
  // exactly.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows the strings from `params`; only `value` has to be released.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == kNamespace && std::string_view(key) == kKey) {
    static_cast<ColorScheme*>(p)->apply(value);
  }
  g_variant_unref(value);
}

void ColorScheme::apply(GVariant* value) {
  // Takes a reference of its own, so the loop can release each layer alike while the caller keeps
  // its own.
  GVariant* v = g_variant_ref(value);
  // A reply of (<<uint32 1>>) arrives here as <uint32 1> and takes one pass; a plain uint32 from
  // the signal takes none.
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(v);
    // Only 1 turns the dark variant on; 0, 2 and any other number turn it off.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 scheme == 1 ? TRUE : FALSE, nullptr);
    core::dlog("desktop: the desktop prefers %s", scheme == 1   ? "dark"
                                                  : scheme == 2 ? "light"
                                                                : "nothing");
  }
  g_variant_unref(v);
}

}  // namespace app::desktop
