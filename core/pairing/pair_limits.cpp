#include "core/pairing/pair_limits.hpp"

namespace core {

bool PairLimits::attemptAllowed(DeviceRecord* device, TimePoint now) {
  if (!windowStart_ || now - *windowStart_ > kWindow) {
    windowStart_ = now;
    failGlobal_ = 0;
  }
  if (device != nullptr && device->pairLockUntil) {
    if (now < *device->pairLockUntil) return false;
    device->pairLockUntil.reset();
    device->pairFails = 0;
  }
  return failGlobal_ < kGlobalBudget;
}

void PairLimits::noteFailure(DeviceRecord& device, TimePoint now) {
  ++failGlobal_;
  if (++device.pairFails > kPeerFailures) device.pairLockUntil = now + kLockout;
}

void PairLimits::noteSuccess(DeviceRecord& device) {
  device.pairFails = 0;
  device.pairLockUntil.reset();
}

}  // namespace core
