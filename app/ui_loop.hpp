// The UI thread of a process without a toolkit: a queue of closures run one at a time, in
// order, on the thread that calls run(). The headless app serves its bindings and its page
// updates here, as the window's main loop does for the desktop app.
//
// Thread-safety: post() and stop() may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace app {

class UiLoop {
 public:
  void post(std::function<void()> fn);
  // Runs closures until stop(); closures posted before stop() still run.
  void run();
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

}  // namespace app
