// The page files of webui/, built into the program: the generated source made by
// cmake/embed_files.cmake holds their bytes. Read-only data; safe from any thread.
#pragma once

#include <string_view>

namespace app {

// The bytes of the page file `name` (for example "app.js"); empty for a name not built in.
std::string_view webuiFile(std::string_view name);

}  // namespace app
