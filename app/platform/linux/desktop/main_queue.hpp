// The one road from other threads to the GTK main loop: closures are queued under a mutex
// and run by a single main-context source, in the order they were queued. WebKit's script
// evaluations, window operations and clipboard calls all take it, so a page update queued
// after another is never run before it (mixing g_idle_add and g_main_context_invoke would
// reorder them). The source runs one closure per dispatch and GLib never dispatches a source
// inside itself, so a closure that spins a nested main loop (a clipboard read) does not let
// the closures queued behind it overtake it.
//
// Thread-safety: post() and call() may be used from any thread; closures run on the thread
// that runs the default main context (the GTK main thread).
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace app::desktop {

class MainQueue {
 public:
  // Must be constructed on the main thread, which it remembers.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void post(std::function<void()> fn);
  bool onMainThread() const { return std::this_thread::get_id() == main_; }

  // Runs `fn` on the main thread and waits for its value; runs it at once when called
  // there. A caller on another thread must not hold anything the main thread waits for.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    if (onMainThread()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  static int drain(void* self);

  const std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  unsigned source_ = 0;  // the pending drain source, 0 when none
};

}  // namespace app::desktop
