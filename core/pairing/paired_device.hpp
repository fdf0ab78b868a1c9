// The records the node hands out about other devices: a row of the paired-device list and a
// pairing held for the user's confirmation. Plain values, copied out of the node's lock.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/base/peer_id.hpp"

namespace core {

using p2p::PeerId;

// What the UI lists for a held pairing.
struct PendingConfirm {
  PeerId ID;
  std::string Name;
  std::string Confirm;
  std::string Version;
};

// One row of the paired-device list.
struct PairedDevice {
  PeerId ID;
  std::string Name;
  bool Connected = false;
  std::string Confirm;
  std::string IP;
  std::string Transport;
  bool OverLAN = false;
  bool Relayed = false;
  std::string Version;
  std::string Product;
  bool CollabSync = false;
  bool Paused = false;
  int64_t LastBeatUnix = 0;
  bool AwaitingConfirm = false;
  double RateIn = 0, RateOut = 0;
  int64_t TotalIn = 0, TotalOut = 0;
};

}  // namespace core
