// The running program's own executable: finding it and starting a fresh copy of it.
#pragma once

#include <string>
#include <vector>

#include "p2p/base/error.hpp"

namespace app {

// The absolute path of the running executable; "cannot find executable path" when unknown.
p2p::Result<std::string> executablePath();
// Starts `path` with `args` (no shell), standard output and error shared with this process;
// does not wait for it.
p2p::Status spawnDetached(const std::string& path, const std::vector<std::string>& args = {});
// Starts a fresh copy of the running executable with no arguments.
p2p::Status relaunchSelf();

}  // namespace app
