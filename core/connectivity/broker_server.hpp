// A rendezvous broker for self-hosting (`pylon-peer broker`) and for tests: the same HTTP
// API the node's client uses, kept in memory.
//
//   POST /api/pylon/rendezvous?key=K   body: an entry; stores it under K, replacing the
//                                      same peer's earlier entry there (204)
//   GET  /api/pylon/rendezvous?key=K   {"peers":[entries under K],"relays":"..."} (200)
//
// Entries live for the configured lifetime after their last post. Requests, entries, keys
// and connections are bounded, so a small server survives any client: a body over the
// entry limit, a slow client, a key that is not a rendezvous key or a peer ID that does not
// parse each get an error status or a closed connection, never unbounded memory.
//
// Thread-safety: the server runs on a thread of its own; the store has its own lock.
// Destroying the server stops it and waits for that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connectivity/broker_wire.hpp"
#include "p2p/base/error.hpp"

namespace core {

// The entries of a broker, with their lifetimes. The clock is injectable for tests.
class BrokerStore {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    static constexpr std::chrono::seconds kDefaultTtl{120};
    std::chrono::seconds ttl = kDefaultTtl;
    size_t maxKeys = 100000;
    size_t maxPeersPerKey = 16;
    // The encoded size of all entries together.
    size_t maxBytes = 64 * 1024 * 1024;
  };
  explicit BrokerStore(Limits limits, std::function<Clock::time_point()> now = Clock::now);

  // False when the store is full (no room for a new key, or over maxBytes, even after
  // expired entries went).
  // A key already holding maxPeersPerKey other peers loses its oldest entry.
  bool put(const std::string& key, rvEntry entry);
  // The live entries under `key`, oldest first.
  std::vector<rvEntry> get(const std::string& key);
  size_t keyCount();

 private:
  struct stored {
    rvEntry entry;
    Clock::time_point until;
    size_t bytes = 0;
  };
  void dropLocked(std::vector<stored>& list, const std::function<bool(const stored&)>& gone);
  void sweepLocked(Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, std::vector<stored>> keys_;
  Clock::time_point nextSweep_{};
  size_t bytes_ = 0;
};

class BrokerServer {
 public:
  struct Options {
    BrokerStore::Limits limits;
    // The relay list served with every answer.
    std::string relays;
    // A connection that sends no complete request for this long is closed.
    std::chrono::milliseconds idle{10000};
    size_t maxConnections = 512;
  };
  // Listens on host:port (port 0: chosen by the system). Errors: the address does not
  // resolve or cannot be bound.
  static p2p::Result<std::unique_ptr<BrokerServer>> start(const std::string& host, uint16_t port,
                                                          Options opts);
  ~BrokerServer();
  BrokerServer(const BrokerServer&) = delete;
  BrokerServer& operator=(const BrokerServer&) = delete;

  uint16_t port() const;
  // "http://HOST:PORT", for clients on this machine.
  std::string baseURL() const;
  BrokerStore& store();

  struct Impl;

 private:
  explicit BrokerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
