// The app on a desktop: a GTK main loop on the main thread, the window with the page, the
// tray, and the desktop platform behind the logic.
//
// Threading: created, opened and run on the main thread.
#pragma once

#include <chrono>
#include <memory>

#include "app/platform/linux/desktop/color_scheme.hpp"
#include "app/platform/linux/desktop/desktop_platform.hpp"
#include "app/platform/linux/desktop/web_window.hpp"
#include "app/startup.hpp"

namespace app::desktop {

class DesktopFrontEnd : public FrontEnd {
 public:
  // Opens the display; null when there is none (the caller runs headless then).
  static std::unique_ptr<DesktopFrontEnd> create(std::chrono::steady_clock::time_point started);

  std::shared_ptr<Platform> platform() override;
  void open(App& app, std::shared_ptr<Bindings> bindings) override;
  void run() override;
  // The gate's own window (680 x 620) on a main loop of its own; Ctrl+Q and the close button
  // end it unanswered.
  void runLegalGate(LegalGate& gate) override;

 private:
  explicit DesktopFrontEnd(std::chrono::steady_clock::time_point started);

  const std::chrono::steady_clock::time_point started_;
  MainQueue queue_;
  std::shared_ptr<DesktopPlatform> platform_;
  std::unique_ptr<ColorScheme> colorScheme_;
  std::unique_ptr<WebWindow> window_;
};

}  // namespace app::desktop
