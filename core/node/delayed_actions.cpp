/*
 * Runs one-shot timers whose shared State is also held by the queued handlers, so these stay valid
 * after the owning object is gone. schedule() and close() use `closed` under the mutex, then hand
 * the timer work to the executor.
 */
#include "core/node/delayed_actions.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <set>

namespace core {

namespace asio = boost::asio;

struct DelayedActions::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  // Touched only on the executor's thread.
  std::set<std::shared_ptr<asio::steady_timer>> timers;
};

DelayedActions::DelayedActions(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

bool DelayedActions::schedule(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
  }
  asio::dispatch(state_->executor, [state = state_, delay, fn = std::move(fn)]() mutable {
    // close() may have run between the check above and this hand-over.
    {
      std::lock_guard lock(state->mu);
      if (state->closed) return;
    }
    auto timer = std::make_shared<asio::steady_timer>(state->executor, delay);
    state->timers.insert(timer);
    timer->async_wait([state, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      // Erased before the error check, so cancelled timers leave the set too.
      state->timers.erase(timer);
      if (ec) return;  // cancelled by close()
      {
        // A timer that expired just before close() can have its handler queued without an error,
        // beyond the reach of cancel(); this check stops it.
        std::lock_guard lock(state->mu);
        if (state->closed) return;
      }
      fn();
    });
  });
  return true;
}

void DelayedActions::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  asio::dispatch(state_->executor, [state = state_] {
    // cancel() queues the handlers rather than calling them, so the set does not change during
    // this loop.
    for (const auto& t : state->timers) t->cancel();
  });
}

}  // namespace core
