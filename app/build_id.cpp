#include "app/build_id.hpp"

#ifndef PYLON_BUILD_ID
#define PYLON_BUILD_ID "unknown"
#endif

namespace app {
std::string_view buildID() { return PYLON_BUILD_ID; }
}  // namespace app
