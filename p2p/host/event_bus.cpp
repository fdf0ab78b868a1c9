/*
 * Hands each emitted event to the queues of the live subscriptions that asked for its type, where
 * next() waits for it. The bus holds only weak references, so a subscription lasts as long as its
 * owners keep it.
 */
#include "p2p/host/event_bus.hpp"

#include <algorithm>

namespace p2p {

Subscription::~Subscription() { close(); }

void Subscription::push(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || types_.count(e.index()) == 0) return;
    // A slow reader loses its oldest events; the emitter never waits for space.
    if (queue_.size() >= kQueueLimit) queue_.pop_front();
    queue_.push_back(e);
  }
  cv_.notify_one();
}

std::optional<Event> Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void Subscription::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (auto bus = bus_.lock()) bus->remove(this);
}

bool Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<Subscription> EventBus::subscribe(std::set<EventType> types) {
  auto s = std::shared_ptr<Subscription>(new Subscription(weak_from_this(), std::move(types)));
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

void EventBus::emit(const Event& e) {
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : subs_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // Runs without the bus lock, because dropping the last reference to a subscription here leads
  // through close() to remove(), which takes it.
  for (auto& s : live) s->push(e);
}

void EventBus::remove(Subscription* s) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const std::weak_ptr<Subscription>& w) {
    auto p = w.lock();
    // When close() comes from the destructor, the weak pointer has already expired, so the null
    // test removes the entry.
    return !p || p.get() == s;
  });
}

}  // namespace p2p
