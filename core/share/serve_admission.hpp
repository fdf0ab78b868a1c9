// Who the node serves folders to: one device at a time (any number of its sessions), and
// at most kMaxServeStreams open serving streams per device. Rules over the device records
// and the session owner; the node calls them with its lock held.
//
// Thread-safety: none of its own; guarded by the node lock.
#pragma once

#include <algorithm>
#include <optional>

#include "core/node/device_record.hpp"

namespace core {

class ServeAdmission {
 public:
  static constexpr int kMaxServeStreams = 16;

  // Counts a serving stream of the device; false when it has the most already.
  static bool claimStream(DeviceRecord& device) {
    if (device.streamCount >= kMaxServeStreams) return false;
    ++device.streamCount;
    return true;
  }
  static void releaseStream(DeviceRecord* device) {
    if (device != nullptr && device->streamCount > 0) --device->streamCount;
  }

  // Joins the serving session of `peer`; false while another device holds one.
  bool claimSession(const p2p::PeerId& peer) {
    if (active_ && *active_ != peer) return false;
    active_ = peer;
    ++sessions_;
    return true;
  }
  void releaseSession(const p2p::PeerId& peer) {
    if (!active_ || *active_ != peer) return;
    sessions_ = std::max(0, sessions_ - 1);
    if (sessions_ == 0) active_.reset();
  }

 private:
  std::optional<p2p::PeerId> active_;
  int sessions_ = 0;
};

}  // namespace core
