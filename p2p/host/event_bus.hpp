// Event bus of the host: local addresses updated, local reachability changed, relay
// addresses updated, reachable addresses changed. Subscribers receive the events they
// asked for in order on a bounded queue and read them from their own thread.
//
// Thread-safe. A subscriber that does not keep up loses the oldest events of its queue,
// never blocks the emitter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "p2p/base/multiaddr.hpp"

namespace p2p {

enum class Reachability { kUnknown = 0, kPublic = 1, kPrivate = 2 };

struct EvtLocalAddressesUpdated {
  std::vector<Multiaddr> current;
};
struct EvtLocalReachabilityChanged {
  Reachability reachability = Reachability::kUnknown;
};
struct EvtRelayAddressesUpdated {
  std::vector<Multiaddr> relayAddrs;
};
struct EvtReachableAddressesChanged {
  std::vector<Multiaddr> reachable;
  std::vector<Multiaddr> unreachable;
  std::vector<Multiaddr> unknown;
};

using Event = std::variant<EvtLocalAddressesUpdated, EvtLocalReachabilityChanged,
                           EvtRelayAddressesUpdated, EvtReachableAddressesChanged>;
// The index of an event type in Event, used to choose subscriptions.
using EventType = size_t;
template <class E, class V = Event>
struct EventIndex;
template <class E, class... Ts>
struct EventIndex<E, std::variant<Ts...>> {
  static constexpr EventType value = [] {
    EventType i = 0;
    bool found = false;
    ((found || (std::is_same_v<E, Ts> ? (found = true) : (++i, false))), ...);
    return i;
  }();
};
template <class E>
constexpr EventType eventTypeOf() {
  return EventIndex<E>::value;
}

class EventBus;

class Subscription {
 public:
  ~Subscription();
  // Waits up to `timeout` for the next event; nullopt on timeout or after close().
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // Ends the subscription; a waiting next() returns at once.
  void close();
  bool closed() const;

 private:
  friend class EventBus;
  static constexpr size_t kQueueLimit = 64;
  Subscription(std::weak_ptr<EventBus> bus, std::set<EventType> types)
      : bus_(std::move(bus)), types_(std::move(types)) {}
  void push(const Event& e);

  std::weak_ptr<EventBus> bus_;
  std::set<EventType> types_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static std::shared_ptr<EventBus> create() { return std::shared_ptr<EventBus>(new EventBus); }
  std::shared_ptr<Subscription> subscribe(std::set<EventType> types);
  void emit(const Event& e);

 private:
  friend class Subscription;
  EventBus() = default;
  void remove(Subscription* s);
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
};

}  // namespace p2p
