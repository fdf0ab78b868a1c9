// The one-word status of the device and the sentences under it, as the window and the tray
// show them. Pure and thread-safe.
#pragma once

#include <string>

namespace core {

struct StatusText {
  std::string tone;  // "ok" or "warn"
  std::string word;
  std::string line;
  std::string summary;
};

// The first matching rule wins: paused, connected (to `deviceName`), pairing open, no
// folders, paired but offline, not paired yet.
StatusText ComputeStatus(bool anyConnected, const std::string& deviceName, bool pairingOpen,
                         bool paused, int folders, int devices);

}  // namespace core
