// When the reconnect loop runs its passes: every 8 s for the 70 s after start, after a
// detected wake and after a kick, every 40 s otherwise. A pass that comes more than 30 s
// later than its interval means the machine slept.
//
// A plain value, used by the loop's thread only.
#pragma once

#include <chrono>
#include <optional>

namespace core {

class ReconnectSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFast = std::chrono::seconds(8);
  static constexpr Clock::duration kSlow = std::chrono::seconds(40);
  static constexpr Clock::duration kFastPhase = std::chrono::seconds(70);
  static constexpr Clock::duration kLateSlack = std::chrono::seconds(30);

  explicit ReconnectSchedule(Clock::time_point start) : fastUntil_(start + kFastPhase), prev_(start) {}

  // Called at the start of each pass. Returns how long it has been since the previous pass
  // when that gap means the machine slept (the fast phase then starts again).
  std::optional<Clock::duration> startPass(Clock::time_point now) {
    std::optional<Clock::duration> late;
    if (now - prev_ > interval_ + kLateSlack) {
      late = now - prev_;
      enterFastPhase(now);
    }
    prev_ = now;
    return late;
  }

  // Called after the pass: the interval to wait for the next one.
  Clock::duration afterPass(Clock::time_point now) {
    if (interval_ == kFast && now >= fastUntil_) interval_ = kSlow;
    return interval_;
  }

  // A kick: passes run fast again for kFastPhase.
  void kick(Clock::time_point now) { enterFastPhase(now); }

  Clock::duration interval() const { return interval_; }

 private:
  void enterFastPhase(Clock::time_point now) {
    fastUntil_ = now + kFastPhase;
    interval_ = kFast;
  }

  Clock::duration interval_ = kFast;
  Clock::time_point fastUntil_;
  Clock::time_point prev_;
};

}  // namespace core
