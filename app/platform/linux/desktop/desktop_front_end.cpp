/*
 * Connects the logic to a GTK display. create() settles whether there is a usable display, and the
 * constructor prepares what has to exist before any window. open() then builds the main window,
 * gives the platform and the app access to it and loads the page, and run() hands the thread to
 * GTK. The legal gate instead uses a temporary window and its own run of the main loop, and
 * withdraws everything that refers to that window before returning. One main queue serves the
 * platform and both windows.
 */
#include "app/platform/linux/desktop/desktop_front_end.hpp"

#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/page_html.hpp"
#include "app/webui_files.hpp"
#include "core/base/build_settings.hpp"
#include "core/log/filelog.hpp"

namespace app::desktop {

namespace {

// Holds only a reference, so the window must live as long as scripts are sent through this page.
class WindowPage : public Page {
 public:
  explicit WindowPage(WebWindow& w) : w_(w) {}
  void evalJS(std::string script) override { w_.evalJS(std::move(script)); }

 private:
  WebWindow& w_;
};

GdkPixbuf* logoPixbuf() {
  const std::string_view png = webuiFile("logo.png");
  // The stream reads the built-in bytes in place; the null argument means that nothing frees them.
  GInputStream* in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  // Null when the image cannot be decoded; the constructor then leaves the default icon alone.
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pix;
}

}  // namespace

std::unique_ptr<DesktopFrontEnd> DesktopFrontEnd::create(
    std::chrono::steady_clock::time_point started) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // One non-empty variable is enough to go on; an empty one counts as unset.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return nullptr;
  // The window class and the Wayland app id are the app's id, which names its desktop file.
  g_set_prgname(std::string(core::build::kAppID).c_str());
  g_set_application_name("OV Pylon");
  // X11 first: under XWayland the clipboard can be read in the background, which a pure
  // Wayland client is not allowed to do.
  gdk_set_allowed_backends("x11,wayland");
  // A variable can be set while its display cannot be reached. This call reports that instead of
  // ending the process, so the caller can still run headless.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<DesktopFrontEnd>(new DesktopFrontEnd(started));
}

DesktopFrontEnd::DesktopFrontEnd(std::chrono::steady_clock::time_point started)
    : started_(started), platform_(std::make_shared<DesktopPlatform>(queue_)) {
  if (GDBusConnection* session = knownSessionBus()) {
    colorScheme_ = std::make_unique<ColorScheme>(session);
    // ColorScheme took its own reference, so this one can go.
    g_object_unref(session);
  }
  if (GdkPixbuf* logo = logoPixbuf()) {
    gtk_window_set_default_icon(logo);
    g_object_unref(logo);
  }
}

std::shared_ptr<Platform> DesktopFrontEnd::platform() { return platform_; }

void DesktopFrontEnd::open(App& app, std::shared_ptr<Bindings> bindings) {
  const bool x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  core::ilog("window: %s display; the clipboard %s", x11 ? "X11" : "Wayland",
             x11 ? "is read in the background" : "is read only while the window has the focus");
  // The callbacks capture `this`. window_ is the last member declared, so it is destroyed before
  // the platform and the queue it uses.
  window_ = std::make_unique<WebWindow>(
      queue_, WebWindowOptions{
                  .title = "OV Pylon",
                  .width = 880,
                  .height = 760,
                  .bindings = std::move(bindings),
                  .blocking = {"goConnectByAddr"},
                  .closeHides = true,
                  .onQuit = [] { ::kill(::getpid(), SIGTERM); },
                  .onFirstState =
                      [this] {
                        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started_);
                        core::ilog("window: the page has its first state, %dms after start",
                                   static_cast<int64_t>(ms.count()));
                      },
                  .onStatePushed = [this] { platform_->refreshTray(); },
              });
  // These look up window_ when called, and are set before the page loads.
  platform_->setWindow(
      {.present = [this] { window_->present(); }, .hide = [this] { window_->hide(); }});
  app.attachPage(std::make_shared<WindowPage>(*window_));
  window_->load(HTML());
  // For a terminal that started the app: where it can be reached without discovery.
  std::cout << reachabilityLines(app) << std::flush;
}

void DesktopFrontEnd::run() { gtk_main(); }

void DesktopFrontEnd::runLegalGate(LegalGate& gate) {
  // Ends the innermost main loop, which is the one started below.
  auto end = [] { gtk_main_quit(); };
  WebWindow window(queue_, WebWindowOptions{
                               .title = "OV Pylon",
                               .width = 680,
                               .height = 620,
                               .bindings = gate.bindings(),
                               .closeHides = false,
                               .onClose = end,
                               .onQuit = end,
                           });
  // The operations refer to a window on this stack frame, so they must not outlive the function.
  platform_->setWindow(
      {.present = [&window] { window.present(); }, .hide = [&window] { window.hide(); }});
  // Set before the page loads, so that even a quick answer ends the loop.
  gate.onAnswer(end);
  window.load(LegalHTML());
  window.present();
  gtk_main();
  // Drops `end`, so a late answer cannot stop a main loop that is started afterwards.
  gate.onAnswer({});
  // Must come before `window` is destroyed, or a later surfaceFront() would call through a
  // dangling reference.
  platform_->setWindow({});
}

}  // namespace app::desktop
