// Entry of the desktop app. For now it only reports its version.
#include <cstdio>

#include "core/base/build_settings.hpp"

int main() {
  std::printf("OV Pylon %.*s\n", static_cast<int>(core::build::kAppVersion.size()),
              core::build::kAppVersion.data());
  return 0;
}
