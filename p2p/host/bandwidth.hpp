// Bandwidth counter: total bytes and current rates in and out, for the whole host, per
// peer and per protocol. Every byte read or written on a connection is reported here.
//
// Thread-safe. Rates are exponentially smoothed per-second figures, updated whenever a
// figure is read and at least a second has passed since the last update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "p2p/base/peer_id.hpp"

namespace p2p {

struct BandwidthStats {
  uint64_t totalIn = 0;
  uint64_t totalOut = 0;
  double rateIn = 0;   // bytes per second
  double rateOut = 0;  // bytes per second
};

class BandwidthCounter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BandwidthCounter(std::function<Clock::time_point()> now = Clock::now);

  void recordIn(const PeerId& peer, const std::string& protocol, uint64_t bytes);
  void recordOut(const PeerId& peer, const std::string& protocol, uint64_t bytes);

  BandwidthStats totals();
  BandwidthStats forPeer(const PeerId& peer);
  BandwidthStats forProtocol(const std::string& protocol);
  void forgetPeer(const PeerId& peer);

 private:
  struct Meter {
    uint64_t totalIn = 0, totalOut = 0;
    uint64_t sampledIn = 0, sampledOut = 0;  // totals at the last rate update
    double rateIn = 0, rateOut = 0;
    Clock::time_point sampledAt{};
  };
  BandwidthStats read(Meter& m, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Meter total_;
  std::unordered_map<PeerId, Meter> peers_;
  std::unordered_map<std::string, Meter> protocols_;
};

}  // namespace p2p
