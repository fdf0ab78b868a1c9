// A wake-up call for a background loop that otherwise sleeps: notify() wakes the loop's
// current wait, or its next one when it is not waiting. Calls made while one is pending
// coalesce into that one.
//
// Thread-safety: notify() may be called from any thread; one thread waits.
#pragma once

#include <functional>
#include <mutex>

#include "core/base/context.hpp"

namespace core {

class WakeSignal {
 public:
  enum class Woke { kTimeout, kSignal, kEnded };

  void notify() {
    Context::CancelFn wake;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

  // Waits for `d`, a notify() or the end of `ctx`, whichever comes first; the end of
  // `ctx` wins over a pending signal.
  Woke waitFor(const Context& ctx, Context::Clock::duration d) {
    auto [waitCtx, wake] = ctx.withCancel();
    bool signalled = false;
    {
      std::lock_guard lock(mu_);
      signalled = pending_;
      if (!signalled) wake_ = wake;
    }
    // A notify() from here on cancels waitCtx, so the sleep below cannot miss it.
    if (!signalled) waitCtx.sleepFor(d);
    std::lock_guard lock(mu_);
    wake_ = nullptr;
    if (ctx.done()) return Woke::kEnded;
    if (pending_) {
      pending_ = false;
      return Woke::kSignal;
    }
    return Woke::kTimeout;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  Context::CancelFn wake_;
};

}  // namespace core
