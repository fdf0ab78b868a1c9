/*
 * Hands closures from other threads to the one in run(), through a queue and a stop flag under one
 * mutex.
 */
#include "app/ui_loop.hpp"

namespace app {

void UiLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void UiLoop::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the call, so the closure can itself call post() or stop().
    lock.unlock();
    fn();
    lock.lock();
  }
}

void UiLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace app
