// The legal documents of docs/, built into the program: the generated source made by
// cmake/embed_files.cmake holds their bytes. Read-only data; safe from any thread.
#pragma once

#include <string_view>

namespace core::legal {

// The bytes of the document file `name` (for example "DISCLAIMER.md"); empty for a name not
// built in.
std::string_view docFile(std::string_view name);

}  // namespace core::legal
