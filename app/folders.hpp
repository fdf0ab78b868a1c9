// Naming rules of shared folders. Pure and thread-safe.
#pragma once

#include <string>
#include <vector>

namespace app {

// The last element of the path without trailing slashes; "Folder" for "", "." or "/".
std::string shareDisplayName(const std::string& path);
// `name`, or "name (2)", "name (3)", ... until no name in `taken` matches it without regard
// to ASCII letter case.
std::string uniqueFolderName(const std::string& name, const std::vector<std::string>& taken);

}  // namespace app
