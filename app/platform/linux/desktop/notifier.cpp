/*
 * Sends notifications as D-Bus calls over a session bus connection that is looked up once, when
 * the Notifier is built. The constructor also asks the server what it supports; the answer comes
 * back later through the main loop and settles whether notify() escapes the body. Until then, or
 * when the question fails, escaping stays on. Without a bus the question and the notifications are
 * skipped.
 */
#include "app/platform/linux/desktop/notifier.hpp"

#include <string_view>

#include "core/log/filelog.hpp"

namespace app::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

GDBusConnection* knownSessionBus() {
  // GLib answers "autolaunch:" when neither the environment nor the runtime folder names a bus.
  // Connecting to that address could start one, so it counts as no bus.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const bool known = address != nullptr && !std::string_view(address).starts_with("autolaunch:");
  g_free(address);
  if (!known) return nullptr;
  GError* err = nullptr;
  // The returned reference belongs to the caller; Notifier drops its own in the destructor.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    core::dlog("desktop: no session bus: %s", err != nullptr ? err->message : "unknown");
    if (err != nullptr) g_error_free(err);
  }
  return bus;
}

Notifier::Notifier(std::string appName, std::string iconName)
    : appName_(std::move(appName)), iconName_(std::move(iconName)), bus_(knownSessionBus()) {
  if (bus_ == nullptr) return;
  g_dbus_connection_call(bus_, kService, kPath, kService, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                         &Notifier::onCapabilities, this);
}

Notifier::~Notifier() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

void Notifier::onCapabilities(GObject* bus, GAsyncResult* res, gpointer p) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, nullptr);
  if (reply == nullptr) return;  // no server yet; keep escaping, which is the safe side
  auto* self = static_cast<Notifier*>(p);
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  bool markup = false;
  // "&s" lends strings that live inside the reply, so the reply is released after the loop. A list
  // of "body" and "body-markup" gives true, "body" and "actions" gives false.
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &cap))
    markup = markup || std::string_view(cap) == "body-markup";
  g_variant_iter_free(it);
  g_variant_unref(reply);
  self->bodyMarkup_ = markup;
}

void Notifier::notify(const std::string& title, const std::string& text) {
  if (bus_ == nullptr) return;
  // D-Bus strings must be UTF-8; what came from elsewhere is mended, not refused.
  auto valid = [](const std::string& s) {
    gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(v);
    g_free(v);
    return out;
  };
  const std::string summary = valid(title);
  std::string body = valid(text);
  // With escaping on, "a < b" is sent as "a &lt; b". The title is left alone, since the capability
  // concerns the body.
  if (bodyMarkup_) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  const gchar* noActions[] = {nullptr};
  GVariantBuilder hints;
  // The g_variant_new call below consumes this builder, so it needs no clearing.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(iconName_.c_str()));
  // Fire and forget: the reply is not waited for, from whatever thread calls.
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify",
                         g_variant_new("(susss^asa{sv}i)", appName_.c_str(), 0u, iconName_.c_str(),
                                       summary.c_str(), body.c_str(), noActions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace app::desktop
