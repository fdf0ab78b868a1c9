// Command-line peer for people and tests. Commands arrive with the network stack.
#include <cstdio>
#include <cstring>

#include "core/build_settings.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::printf("pylon-peer %.*s\n", static_cast<int>(core::build::kAppVersion.size()),
                core::build::kAppVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: pylon-peer version\n");
  return 2;
}
