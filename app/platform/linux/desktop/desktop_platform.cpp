/*
 * Carries out the logic's requests on a GTK desktop. Work on windows, the tray, pickers and
 * launches goes through the main queue, so window_, tray_ and session_ are set on the main thread
 * and need no lock. Requests without a result are posted and return at once; those with one wait
 * for the main thread. The pickers wait for the user too, by way of a promise that the dialog's
 * response handler fulfils.
 */
#include "app/platform/linux/desktop/desktop_platform.hpp"

#include <signal.h>
#include <unistd.h>

#include <future>

#include "app/state.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/statefile.hpp"

namespace app::desktop {

DesktopPlatform::DesktopPlatform(MainQueue& queue)
    : queue_(queue), clipboard_(queue), notifier_("OV Pylon", std::string(core::build::kAppID)) {}

DesktopPlatform::~DesktopPlatform() = default;

void DesktopPlatform::setWindow(WindowOps ops) {
  // Waiting matters here: once this returns, posted work no longer finds the old operations, and
  // the caller may destroy the window behind them.
  queue_.call([&] { window_ = std::move(ops); });
}

void DesktopPlatform::refreshTray() {
  // Does nothing until installShell() has taken effect. It reads tray_ without the queue, so it
  // belongs on the main thread.
  if (tray_) tray_->refresh();
}

void DesktopPlatform::registerCallbacks(PlatformCallbacks cb) {
  PlainPlatform::registerCallbacks(cb);
  // The callbacks are captured by value because this runs after the caller has returned.
  // Registering again replaces the earlier watch.
  queue_.post([this, cb] {
    session_ = std::make_unique<SessionWatch>(SessionCallbacks{
        .willSleep = cb.willSleep,
        .didWake = cb.didWake,
        .volumeMounted = cb.volumeMounted,
    });
  });
}

void DesktopPlatform::installShell() {
  queue_.post([this] {
    // Checked on the main thread, so repeated calls, even in quick succession, still give one
    // tray.
    if (tray_) return;
    const PlatformCallbacks cb = callbacks();
    tray_ = std::make_unique<Tray>(
        std::string(core::build::kAppID), core::joinPath(cacheHome(), "OrvellaPylon/icons"),
        TrayCallbacks{
            .open = [this] { surfaceFront(); },
            .toggleClip = cb.toggleClip,
            // The same road as a quit from the terminal: the signal watcher saves and exits.
            .quit = [] { ::kill(::getpid(), SIGTERM); },
            .clipState = cb.clipState,
        });
  });
}

void DesktopPlatform::surfaceFront() {
  queue_.post([this] {
    // Empty before a window is set and after the legal gate has withdrawn its own; the request is
    // then dropped.
    if (window_.present) window_.present();
  });
}

void DesktopPlatform::hideWindow() {
  queue_.post([this] {
    if (window_.hide) window_.hide();
  });
}

p2p::Status DesktopPlatform::openURL(const std::string& url) {
  // A URL that is turned down returns with that error and never reaches the main thread.
  if (auto ok = checkOpenableURL(url); !ok) return ok;
  return queue_.call([&]() -> p2p::Status {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return {};
    // Falls back to a general reason when GLib gives no error.
    std::string why = err != nullptr ? err->message : "no handler";
    if (err != nullptr) g_error_free(err);
    return p2p::fail(p2p::ErrorKind::kUnavailable, "open " + url + ": " + why);
  });
}

p2p::Status DesktopPlatform::openPath(const std::string& path) {
  // GLib would resolve a relative path against the process's working directory, so "docs/a" is
  // refused rather than opened from wherever the app was started.
  if (!path.starts_with('/')) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "open: not an absolute path: " + path);
  }
  return queue_.call([&]() -> p2p::Status {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    // Freed before the result is looked at, so both outcomes release it.
    g_free(uri);
    if (ok) return {};
    std::string why = err != nullptr ? err->message : "no handler";
    if (err != nullptr) g_error_free(err);
    return p2p::fail(p2p::ErrorKind::kUnavailable, "open " + path + ": " + why);
  });
}

void DesktopPlatform::notify(const std::string& title, const std::string& text) {
  notifier_.notify(title, text);
}

namespace {

using PickAnswer = std::promise<std::optional<std::string>>;

// Runs on the main thread when the dialog is answered. Any response but accept, such as Cancel or
// closing the dialog, leaves `path` empty.
void onPicked(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  }
  // Wakes the waiting caller. It has to come before the unref, which deletes the promise along
  // with the signal handler.
  static_cast<PickAnswer*>(data)->set_value(std::move(path));
  g_object_unref(dialog);  // the last reference: the handler's data goes with it
}

}  // namespace

std::optional<std::string> DesktopPlatform::pickFolder() {
  // The picker answers through its response signal, so the main loop never nests inside the
  // main queue; the caller (a background task) waits for the answer.
  if (queue_.onMainThread()) return std::nullopt;
  // Allocated on the heap because the dialog's handler owns it; the destroy function passed to
  // g_signal_connect_data() deletes it.
  auto* answer = new PickAnswer();
  // Taken before posting, since the promise may already be answered and deleted by the time post()
  // returns. The future keeps the result alive by itself.
  auto result = answer->get_future();
  queue_.post([answer] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose a folder to share with your device", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Share", "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // It opens on the home folder, where the folders people share usually are.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(onPicked), answer,
        +[](gpointer data, GClosure*) { delete static_cast<PickAnswer*>(data); },
        G_CONNECT_DEFAULT);
    // Returns at once. The dialog lives on through its one reference, which onPicked() drops.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Waits without a time limit, for as long as the dialog stays open.
  return result.get();
}

std::optional<std::string> DesktopPlatform::pickFile(const std::string& title,
                                                     const std::vector<std::string>& patterns) {
  // Like the folder picker: the answer arrives through the response signal.
  if (queue_.onMainThread()) return std::nullopt;
  auto* answer = new PickAnswer();
  auto result = answer->get_future();
  // The title and patterns are copied into the work, which runs on another thread than the
  // caller's.
  queue_.post([answer, title, patterns] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "Open", "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Downloads land in the home folder's downloads, or the home folder itself.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // GLib returns null when no downloads folder is configured, hence the fallback.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                        downloads != nullptr ? downloads : g_get_home_dir());
    // Without patterns no filter is added and the dialog shows all files.
    if (!patterns.empty()) {
      // One filter holds all the patterns, so a file that matches any of them is shown.
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name;
      for (const auto& p : patterns) {
        gtk_file_filter_add_pattern(filter, p.c_str());
        // The patterns double as the visible name: {"*.a", "*.b"} reads "*.a, *.b".
        name += (name.empty() ? "" : ", ") + p;
      }
      gtk_file_filter_set_name(filter, name.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(onPicked), answer,
        +[](gpointer data, GClosure*) { delete static_cast<PickAnswer*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return result.get();
}

}  // namespace app::desktop
