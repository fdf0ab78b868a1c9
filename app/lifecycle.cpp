// Quit, restart and the energy gate of the background loops.
#include <cstdio>
#include <future>

#include "app/app.hpp"
#include "core/log/filelog.hpp"

namespace app {

void App::saveAndRelease() {
  saveState();
  activity_.markDirty();  // the activity file is always written at the end
  activity_.persist();
  std::shared_ptr<SingleInstance> instance;
  {
    std::lock_guard lock(pageMu_);
    instance = instance_;
  }
  if (instance) instance->release();
}

void App::quitNow() {
  // A second quit (a signal during the first) waits for the first to end the process.
  if (quitting_.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  saveAndRelease();
  // The node's close may block on the network; it gets a bounded time and then the process
  // ends without it.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  std::thread([close = opts_.closeNode, done] {
    close();
    done->set_value();
  }).detach();
  closed.wait_for(opts_.closeWait);
  opts_.exit(0);
  std::abort();  // exit never returns
}

void App::restartNow() {
  saveAndRelease();
  auto st = opts_.relaunch();
  if (st) {
    opts_.exit(0);
    return;
  }
  core::ilog("restart: couldn't start a new copy — %v (staying open)", st.error());
  std::shared_ptr<SingleInstance> instance;
  {
    std::lock_guard lock(pageMu_);
    instance = instance_;
  }
  if (instance && instance->acquire()) {
    instance->serveSurfaceRequests([this] { opts_.platform->surfaceFront(); });
  }
}

bool App::active() {
  if (asleep_.load()) return false;
  for (const auto& d : node_->ListPaired()) {
    if (d.Connected) return true;
  }
  return false;
}

void App::nudgeEnergy() {
  {
    std::lock_guard lock(energyMu_);
    ++energyGen_;
  }
  energyCv_.notify_all();
}

uint64_t App::energySeen() {
  std::lock_guard lock(energyMu_);
  return energyGen_;
}

void App::idleWait(std::chrono::milliseconds d, uint64_t& seen) {
  std::unique_lock lock(energyMu_);
  energyCv_.wait_for(lock, d, [&] { return energyGen_ != seen || stopping(); });
  seen = energyGen_;
}

void App::setAsleep(bool asleep) {
  asleep_ = asleep;
  nudgeEnergy();
  if (!asleep) nudgeJunkSweep();
  if (!asleep) std::thread(opts_.reconnectPinned).detach();
}

}  // namespace app
