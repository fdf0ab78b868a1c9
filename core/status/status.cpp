#include "core/status/status.hpp"

#include "core/base/format.hpp"

namespace core {

StatusText ComputeStatus(bool anyConnected, const std::string& deviceName, bool pairingOpen,
                         bool paused, int folders, int devices) {
  if (paused) {
    return {"warn", "Paused", "Sharing paused — your Mac can't connect",
            "Sharing is paused. Resume it to let your Mac connect."};
  }
  if (anyConnected) {
    return {"ok", "Connected", "Connected to " + deviceName,
            formatf("Sharing %d folder%s with %s.", folders, folders == 1 ? "" : "s", deviceName)};
  }
  if (pairingOpen) {
    return {"warn", "Waiting", "Ready to connect — enter the code on your Mac",
            "Enter the connecting code in Orvella on your Mac."};
  }
  if (folders == 0) {
    return {"warn", "Set up", "Add a folder to share, then Open to Connect",
            "Add a folder to share, then Open to Connect."};
  }
  if (devices > 0) {
    return {"warn", "Offline", "Paired, but not connected right now",
            "Your paired device isn't reachable right now. It will reconnect by itself when both "
            "are online."};
  }
  return {"warn", "Not paired yet", "Open to Connect to add your Mac",
          "No device is paired yet. Open to Connect, then enter the code in Orvella on your "
          "Mac."};
}

}  // namespace core
