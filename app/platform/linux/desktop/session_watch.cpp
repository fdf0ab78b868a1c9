/*
 * Keeps a cycle going around logind's sleep lock: once the system bus answers, it subscribes to
 * PrepareForSleep and asks for a delay lock, lets the lock go after willSleep has run, and asks
 * for a new one on waking. Mounts take a separate path through GIO's volume monitor and work
 * without the bus. The bus lookup and the Inhibit call share one cancellable, so that replies
 * arriving after destruction can be told apart and leave the object alone.
 */
#include "app/platform/linux/desktop/session_watch.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "core/log/filelog.hpp"

namespace app::desktop {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

SessionWatch::SessionWatch(SessionCallbacks cb) : cb_(std::move(cb)) {
  cancel_ = g_cancellable_new();
  // Asynchronous, so construction does not wait for the bus; system_ stays null until onSystemBus
  // stores the connection.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, &SessionWatch::onSystemBus, this);
  volumes_ = g_volume_monitor_get();
  g_signal_connect(volumes_, "mount-added", G_CALLBACK(&SessionWatch::onMountAdded), this);
}

SessionWatch::~SessionWatch() {
  g_cancellable_cancel(cancel_);
  if (volumes_ != nullptr) {
    // The volume monitor is shared within the process and may outlive this object, so dropping the
    // reference would not stop its signals.
    g_signal_handlers_disconnect_by_data(volumes_, this);
    g_object_unref(volumes_);
  }
  if (system_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(system_, subscription_);
    g_object_unref(system_);
  }
  releaseInhibitor();
  g_object_unref(cancel_);
}

void SessionWatch::onSystemBus(GObject*, GAsyncResult* res, gpointer p) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (bus == nullptr) {
    // A cancelled lookup means the destructor has run, so p must not be touched on this path.
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled)
      core::ilog("desktop: no system bus, so no sleep and wake signals (%s)", err->message);
    g_error_free(err);
    return;
  }
  auto* self = static_cast<SessionWatch*>(p);
  self->system_ = bus;
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kLogin, kManager, "PrepareForSleep", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &SessionWatch::onPrepareForSleep, self, nullptr);
  self->takeInhibitor();
}

void SessionWatch::takeInhibitor() {
  // At most one lock is held or on its way, so a repeated wake signal does not stack up a second
  // one.
  if (system_ == nullptr || inhibitFd_ >= 0 || inhibiting_) return;
  inhibiting_ = true;
  g_dbus_connection_call_with_unix_fd_list(
      system_, kLogin, kManagerPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "OV Pylon", "Saving its state before the computer sleeps",
                    "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, cancel_,
      &SessionWatch::onInhibited, this);
}

void SessionWatch::onInhibited(GObject* bus, GAsyncResult* res, gpointer p) {
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(bus), &fds, res, &err);
  if (reply == nullptr) {
    // After a cancel the object may be gone. On other errors the flag is cleared, so the next wake
    // can ask again.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      static_cast<SessionWatch*>(p)->inhibiting_ = false;
      core::dlog("desktop: no sleep inhibitor (%s)", err->message);
    }
    g_error_free(err);
    return;
  }
  auto* self = static_cast<SessionWatch*>(p);
  self->inhibiting_ = false;
  // The reply carries an index into the descriptor list, not a descriptor: 0 means the first one
  // in fds.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (fds != nullptr) {
    // This returns a duplicate that is ours to close; the list closes its own copy when it is
    // released.
    const int fd = g_unix_fd_list_get(fds, index, nullptr);
    g_object_unref(fds);
    if (fd >= 0) {
      self->releaseInhibitor();
      self->inhibitFd_ = fd;
    }
  }
}

// Closing the descriptor is what ends the lock. Resetting it to -1 makes a second call do nothing,
// rather than close a number that has since been reused.
void SessionWatch::releaseInhibitor() {
  if (inhibitFd_ < 0) return;
  ::close(inhibitFd_);
  inhibitFd_ = -1;
}

void SessionWatch::onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant* params, gpointer p) {
  auto* self = static_cast<SessionWatch*>(p);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(params, "(b)", &sleeping);
  if (sleeping) {
    core::ilog("desktop: the computer is going to sleep");
    // Runs to its end before the lock is released, so saving has to finish inside the callback;
    // work it merely starts elsewhere is not covered.
    if (self->cb_.willSleep) self->cb_.willSleep();
    // The state is saved: the machine may sleep now.
    self->releaseInhibitor();
  } else {
    core::ilog("desktop: the computer woke up");
    if (self->cb_.didWake) self->cb_.didWake();
    self->takeInhibitor();
  }
}

void SessionWatch::onMountAdded(GVolumeMonitor*, GMount* mount, gpointer p) {
  auto* self = static_cast<SessionWatch*>(p);
  GFile* root = g_mount_get_root(mount);
  // The path is null for a mount with no local path, and such a mount is not reported.
  gchar* path = root != nullptr ? g_file_get_path(root) : nullptr;
  if (path != nullptr && self->cb_.volumeMounted) self->cb_.volumeMounted(path);
  g_free(path);
  if (root != nullptr) g_object_unref(root);
}

}  // namespace app::desktop
