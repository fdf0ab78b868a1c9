#include "app/connect_job.hpp"

namespace app {

bool ConnectJob::Start(JobFn fn, std::function<void()> done) {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  const bool started = tasks_.spawn([this, fn = std::move(fn), done = std::move(done)] {
    const p2p::Status st = fn();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!st) err_ = st.error().message();
    }
    if (done) done();
  });
  if (!started) return false;
  busy_ = true;
  err_.clear();
  return true;
}

bool ConnectJob::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::string ConnectJob::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace app
