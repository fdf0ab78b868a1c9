// Entry of the desktop app. It takes no arguments. With a display it opens its window and
// tray; without one it runs headless on its terminal.
#include <chrono>
#include <iostream>

#include "app/headless.hpp"
#include "app/platform/linux/desktop/desktop_front_end.hpp"

int main() {
  const auto started = std::chrono::steady_clock::now();
  app::holdQuitSignals();
  if (auto desktop = app::desktop::DesktopFrontEnd::create(started)) return app::runApp(*desktop);
  app::HeadlessFrontEnd front(std::cin, std::cout);
  return app::runApp(front);
}
