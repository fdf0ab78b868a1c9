// A clock for timed rules that moves only when a test moves it. It starts at the real
// time of its creation, so values it stamps (offers, heartbeat times) look ordinary, and
// advance() moves its monotonic and wall times together.
//
// Thread-safety: any thread may read or advance it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/base/time_source.hpp"

namespace testsupport {

class ManualClock final : public core::TimeSource {
 public:
  ManualClock()
      : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
};

// A manual clock shared between a test and the node it drives.
inline std::shared_ptr<ManualClock> makeManualClock() { return std::make_shared<ManualClock>(); }

}  // namespace testsupport
