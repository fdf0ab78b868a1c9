// The limits on wrong pairing attempts and the age of a held pairing, as rules over the
// device records and a time the caller passes in: a budget of failures that all devices
// share per window, and a lockout of one device after repeated failures.
//
// Thread-safety: none of its own. The node calls it with its lock held, on the records of
// its device table.
#pragma once

#include <chrono>
#include <optional>

#include "core/node/device_record.hpp"

namespace core {

class PairLimits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The global budget of failures per window.
  static constexpr std::chrono::seconds kWindow{600};
  static constexpr int kGlobalBudget = 30;
  // Failures of one device before the next one locks it out.
  static constexpr int kPeerFailures = 4;
  static constexpr std::chrono::seconds kLockout{300};
  // How long a held internet pairing waits for the user.
  static constexpr std::chrono::seconds kPendingMaxAge{600};

  // Whether a device may try at `now`; `device` is null for a device without a record. The
  // first call starts the window; an expired lockout is lifted and the device's failures
  // forgotten. Attempts still running count as failures to come, so parallel attempts
  // cannot get more proofs checked than the limits allow.
  bool attemptAllowed(DeviceRecord* device, TimePoint now);
  // attemptAllowed, and when it allows, the attempt is counted as running until
  // endAttempt. Every begun attempt must end exactly once.
  bool beginAttempt(DeviceRecord& device, TimePoint now);
  // Ends a running attempt: `failed` when it proved a wrong code (counted as a failure),
  // otherwise it just gives its place back.
  void endAttempt(DeviceRecord& device, bool failed, TimePoint now);
  void noteFailure(DeviceRecord& device, TimePoint now);
  // A success lifts the device's lockout; the global budget stays spent.
  static void noteSuccess(DeviceRecord& device);

  // Whether a held pairing made at `heldAt` may still be listed and confirmed at `now`.
  static bool heldPairingFresh(TimePoint heldAt, TimePoint now) {
    return now - heldAt <= kPendingMaxAge;
  }

 private:
  int failGlobal_ = 0;
  int runningGlobal_ = 0;
  std::optional<TimePoint> windowStart_;
};

}  // namespace core
