// Actions that run once after a delay, as timers on one executor (the host's network
// loop), so a wait costs no thread. The node uses it for the delayed close of limited
// links that a usable link has superseded.
//
// Actions run on the executor's thread and must not block. The timers themselves are only
// touched on that thread; schedule() and close() may be called from any thread and hand
// their work over to it.
//
// Lifetime: close() cancels every pending action (a cancelled action never runs) and
// refuses new ones. An owner calls it before tearing down what the actions use; when the
// executor stops for good instead, pending actions are destroyed without running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace core {

class DelayedActions {
 public:
  explicit DelayedActions(boost::asio::any_io_executor executor);
  ~DelayedActions() { close(); }
  DelayedActions(const DelayedActions&) = delete;
  DelayedActions& operator=(const DelayedActions&) = delete;

  // Runs `fn` on the executor once `delay` has passed. False, and `fn` is never run, once
  // closed.
  bool schedule(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Cancels the pending actions and refuses new ones. Idempotent.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
