// Expiry of junk drawer entries: one thread that sleeps until the earliest expiry (or
// until the drawer changes, or the machine wakes) and then drops what has expired. It
// wakes only when something is due, never on a fixed beat.
#include <algorithm>

#include "app/app.hpp"

namespace app {

void App::nudgeJunkSweep() {
  {
    std::lock_guard lock(sweepMu_);
    sweepToken_ = true;
  }
  sweepCv_.notify_all();
}

void App::junkSweepLoop() {
  while (!stopping()) {
    junk_->sweep();  // runs the change callback (a push) when anything went
    const std::optional<int64_t> next = junk_->nextExpiry();
    std::unique_lock lock(sweepMu_);
    auto woken = [this] { return sweepToken_ || stopping(); };
    if (!next) {
      sweepCv_.wait(lock, woken);
    } else {
      // At most a day at a time, so that no stored time, however far, overflows the wait.
      const auto now = opts_.clock->wallNow();
      const int64_t nowUnix =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      const int64_t at = std::min(*next, nowUnix + 24 * 3600);
      const auto wait = std::chrono::system_clock::time_point(std::chrono::seconds(at)) - now;
      if (wait > wait.zero()) sweepCv_.wait_for(lock, wait, woken);
    }
    sweepToken_ = false;
  }
}

}  // namespace app
