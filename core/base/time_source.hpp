// Where the node reads the time for its timed rules: the pairing lockout and its failure
// window, the age of a held pairing, heartbeat and "awaiting confirmation" times, the
// clipboard rate window, offer lifetimes and the link notes of the log. The app uses the
// real clocks; tests pass a clock they move by hand, so a five-minute rule is tested in
// microseconds.
//
// Deadlines of reads and writes on real sockets are not rules and keep using
// std::chrono::steady_clock directly: a manual clock would never let them expire.
//
// Thread-safety: implementations must allow calls from any thread.
#pragma once

#include <chrono>
#include <memory>

namespace core {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic time, for durations and windows.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for values that are shown, stored or compared with stored values.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The process's real clocks; the shared instance lives for the whole program.
std::shared_ptr<const TimeSource> realTimeSource();

}  // namespace core
