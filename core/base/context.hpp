// A cancellable context for node-level code that runs on its own threads: cancellation,
// an optional deadline, and the few request-scoped values the node passes down to the
// host (may this stream ride a limited link, must this dial be direct). Copies share
// their state; a child derived from a context ends when its parent ends.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/error.hpp"

namespace core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFn = std::function<void()>;

  // A context that never ends.
  static Context background();

  // A child that ends when cancelled, when this one ends, or at its deadline (the earlier
  // of `deadline` and this context's own).
  std::pair<Context, CancelFn> withCancel() const;
  std::pair<Context, CancelFn> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFn> withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // Request-scoped values, inherited by children.
  Context withAllowLimited(std::string reason) const;
  Context withForceDirect(std::string reason) const;
  const std::optional<std::string>& allowLimited() const { return values_->allowLimited; }
  const std::optional<std::string>& forceDirect() const { return values_->forceDirect; }

  bool done() const;
  // kCancelled or kTimeout once done; an empty error kind otherwise is never returned:
  // call only after done() is true.
  p2p::Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (a large value without one; zero when done).
  Clock::duration remaining() const;

  // Sleeps for `d` or until the context ends; false when it ended first.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

 private:
  struct State;
  struct Values {
    std::optional<std::string> allowLimited;
    std::optional<std::string> forceDirect;
  };
  Context(std::shared_ptr<State> s, std::shared_ptr<const Values> v)
      : state_(std::move(s)), values_(std::move(v)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<const Values> values_;
};

}  // namespace core
