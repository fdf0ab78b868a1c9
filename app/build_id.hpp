// The identifier of this build (the source revision it was built from), shown in the log.
#pragma once

#include <string_view>

namespace app {
std::string_view buildID();
}
