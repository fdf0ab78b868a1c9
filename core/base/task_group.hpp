// A set of short background tasks, each on a thread of its own, that an owner can wait
// for before it tears down what the tasks use. The node starts its heartbeat exchanges
// and link timers here so that none of them outlives the node.
//
// Thread-safety: every member function may be called from any thread, except that a task
// must not call closeAndWait() or waitAll() of its own group (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace core {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for the running tasks: an owner that forgot closeAndWait() still never frees
  // memory that a task is using.
  ~TaskGroup() { closeAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread. False, and `fn` is not run, once the group is closed or
  // when no thread can be started.
  bool spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++running_;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        // Notify while holding the lock: a waiter cannot return, and so cannot destroy
        // the group, before this thread has stopped touching it.
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
      return false;
    }
    return true;
  }

  // Blocks until no task is running. New tasks may still start afterwards.
  void waitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

  // Refuses new tasks from now on, then blocks until the running ones have returned.
  // Idempotent.
  void closeAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return running_ == 0; });
  }

  size_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace core
