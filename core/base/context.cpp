/*
 * Carries cancellation, deadlines and a few request values down a tree of contexts. Cancelling
 * pushes down through the child links and wakes sleepers, while done() and err() walk up through
 * the parents. A deadline is copied into each child when it is derived, so sleepers time their
 * waits from their own state alone.
 */
#include "core/base/context.hpp"

#include <algorithm>

namespace core {

// One node of the cancellation tree. A child registers with its parent so that cancelling
// the parent wakes every sleeper below it; a deadline needs no registration because
// waiters time their waits by it.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  // Strong upwards and weak downwards: a child keeps its ancestors alive, and no ownership cycle
  // forms.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  bool doneLocked(Clock::time_point now) const {
    return cancelled || (deadline && now >= *deadline);
  }

  // The children are taken out under the lock but cancelled after its release, so cancel() never
  // holds two states' locks. Repeated calls return early.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }
};

Context Context::background() {
  return Context(std::make_shared<State>(), std::make_shared<const Values>());
}

std::pair<Context, Context::CancelFn> Context::withDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    // Holding the parent's lock across the check and the registration means a concurrent cancel
    // either finds the child listed or is seen here.
    std::lock_guard lock(state_->mu);
    // The earlier deadline wins: with 5 s left on the parent, asking for 30 s still gives 5 s.
    child->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
    if (state_->cancelled) {
      child->cancelled = true;
    } else {
      // Drop registrations of children that are gone, so long-lived parents stay small.
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  std::weak_ptr<State> weak = child;
  return {Context(child, values_), [weak] {
            if (auto s = weak.lock()) s->cancel();
          }};
}

std::pair<Context, Context::CancelFn> Context::withCancel() const {
  auto [ctx, cancel] = withDeadline(Clock::time_point::max());
  {
    // withDeadline stored min(parent, max); keep "no deadline" when the parent has none.
    std::lock_guard lock(ctx.state_->mu);
    if (ctx.state_->deadline == Clock::time_point::max()) ctx.state_->deadline.reset();
  }
  return {ctx, cancel};
}

// Copies the values and shares the state, so the original keeps its values and both end together.
Context Context::withAllowLimited(std::string reason) const {
  auto v = std::make_shared<Values>(*values_);
  v->allowLimited = std::move(reason);
  return Context(state_, std::move(v));
}

Context Context::withForceDirect(std::string reason) const {
  auto v = std::make_shared<Values>(*values_);
  v->forceDirect = std::move(reason);
  return Context(state_, std::move(v));
}

bool Context::done() const {
  const auto now = Clock::now();
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->doneLocked(now)) return true;
  }
  return false;
}

// Meaningful only once done() is true, since a live context also falls through to the timeout
// error.
p2p::Error Context::err() const {
  const auto now = Clock::now();
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return p2p::Error(p2p::ErrorKind::kCancelled, "context canceled");
    if (s->deadline && now >= *s->deadline) break;
  }
  return p2p::Error(p2p::ErrorKind::kTimeout, "context deadline exceeded");
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Clock::duration Context::remaining() const {
  if (done()) return Clock::duration::zero();
  auto d = deadline();
  if (!d) return std::chrono::hours(24 * 365);
  // The deadline may pass after the done() check, hence the clamp to zero.
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::sleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  for (;;) {
    const auto now = Clock::now();
    if (state_->doneLocked(now)) return false;
    if (now >= until) {
      // done() locks this same mutex, so it must be released first.
      lock.unlock();
      return !done();  // a parent may have ended without notifying (deadline only)
    }
    auto wakeAt = until;
    // Sleeping 10 s with 3 s to the deadline wakes after 3 s and returns false.
    if (state_->deadline) wakeAt = std::min(wakeAt, *state_->deadline);
    state_->cv.wait_until(lock, wakeAt);
  }
}

void Context::wait() const {
  while (sleepFor(std::chrono::hours(1))) {
  }
}

}  // namespace core
