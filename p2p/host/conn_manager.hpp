// Connection manager: keeps the number of connections between a low and a high water mark
// by closing connections of unprotected peers that are older than a grace period, and
// holds the protection tags that exempt a peer from trimming.
//
// Thread-safe. The manager only decides; the host closes the connections it names.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/net/connection_info.hpp"

namespace p2p {

struct ConnManagerConfig {
  static constexpr size_t kDefaultLowWater = 32;
  static constexpr size_t kDefaultHighWater = 128;
  static constexpr std::chrono::seconds kDefaultGrace{60};

  size_t lowWater = kDefaultLowWater;
  size_t highWater = kDefaultHighWater;
  std::chrono::seconds grace = kDefaultGrace;
};

class ConnManager {
 public:
  explicit ConnManager(ConnManagerConfig config = {}) : config_(config) {}

  void protect(const PeerId& peer, const std::string& tag);
  // Removes one tag; answers whether the peer is still protected by another tag.
  bool unprotect(const PeerId& peer, const std::string& tag);
  bool isProtected(const PeerId& peer, const std::string& tag = {}) const;

  // Tag values rank unprotected peers when trimming: lower totals are closed first.
  void tagPeer(const PeerId& peer, const std::string& tag, int value);
  void untagPeer(const PeerId& peer, const std::string& tag);

  // The connections to close so that the live count falls to the low-water mark, taken
  // only when it is above the high-water mark; protected peers and connections younger
  // than the grace period are never chosen. Whole peers are closed, lowest value first,
  // then the most recently opened first.
  std::vector<uint64_t> trimVictims(std::span<const ConnectionInfo> conns,
                                    std::chrono::system_clock::time_point now) const;

  const ConnManagerConfig& config() const { return config_; }

 private:
  ConnManagerConfig config_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::set<std::string>> protected_;
  std::unordered_map<PeerId, std::map<std::string, int>> tags_;
};

}  // namespace p2p
