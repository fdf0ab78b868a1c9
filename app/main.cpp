// Entry of the desktop app. It takes no arguments. Without a display it runs headless on
// its terminal.
#include <iostream>

#include "app/headless.hpp"

int main() {
  app::HeadlessFrontEnd front(std::cin, std::cout);
  return app::runApp(front);
}
