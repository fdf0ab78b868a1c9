#include "app/platform/linux/desktop/main_queue.hpp"

#include <glib.h>

namespace app::desktop {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  std::lock_guard lock(mu_);
  if (source_ != 0) g_source_remove(source_);
}

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // One source drains the queue until it is empty; a new one is added only when none is
  // pending, so the order of the queue is the order of the runs.
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

int MainQueue::drain(void* p) {
  auto* self = static_cast<MainQueue*>(p);
  std::function<void()> fn;
  {
    std::lock_guard lock(self->mu_);
    if (self->queue_.empty()) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    fn = std::move(self->queue_.front());
    self->queue_.pop_front();
  }
  fn();
  std::lock_guard lock(self->mu_);
  if (!self->queue_.empty()) return G_SOURCE_CONTINUE;
  self->source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace app::desktop
