/*
 * Tracks wrong proofs per device and for all devices together, counting running attempts in both
 * sums, so beginAttempt reserves a place that endAttempt gives back.
 */
#include "core/pairing/pair_limits.hpp"

namespace core {

bool PairLimits::attemptAllowed(DeviceRecord* device, TimePoint now) {
  if (!windowStart_ || now - *windowStart_ > kWindow) {
    windowStart_ = now;
    // The running count stays, because endAttempt will still decrement it for attempts begun in
    // the old window.
    failGlobal_ = 0;
  }
  if (device != nullptr && device->pairLockUntil) {
    if (now < *device->pairLockUntil) return false;
    device->pairLockUntil.reset();
    device->pairFails = 0;
  }
  // With 3 failures and 1 running the sum is 4, so one more may start; at 5 the device is refused.
  if (device != nullptr && device->pairFails + device->pairRunning > kPeerFailures) return false;
  return failGlobal_ + runningGlobal_ < kGlobalBudget;
}

bool PairLimits::beginAttempt(DeviceRecord& device, TimePoint now) {
  if (!attemptAllowed(&device, now)) return false;
  ++device.pairRunning;
  ++runningGlobal_;
  return true;
}

void PairLimits::endAttempt(DeviceRecord& device, bool failed, TimePoint now) {
  if (device.pairRunning > 0) --device.pairRunning;
  if (runningGlobal_ > 0) --runningGlobal_;
  if (failed) noteFailure(device, now);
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
