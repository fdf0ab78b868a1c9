// The background connect-by-code job of the page: at most one runs at a time, and the
// page reads whether one is running and the error of the last one from the snapshot.
//
// Thread-safety: every member function may be called from any thread. The job runs on a
// thread of its own; the destructor waits for it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/base/task_group.hpp"
#include "p2p/base/error.hpp"

namespace app {

class ConnectJob {
 public:
  using JobFn = std::function<p2p::Status()>;

  // Starts `fn` on a thread of its own unless a job is running (then false, and nothing
  // changes). Starting clears the last error. When `fn` returns, the job is no longer busy
  // and a failure's text becomes the error; `done` (when given) runs after that, on the
  // job's thread.
  bool Start(JobFn fn, std::function<void()> done = {});
  bool Busy() const;
  // The last finished job's error text; empty after a success or while none has ended.
  std::string Err() const;
  // Blocks until a running job (with its `done`) has returned.
  void wait() { tasks_.waitAll(); }

 private:
  mutable std::mutex mu_;
  bool busy_ = false;
  std::string err_;
  // Declared last: its destructor waits for the job, which uses the fields above.
  core::TaskGroup tasks_;
};

}  // namespace app
