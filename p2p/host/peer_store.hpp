// The host's address book and what it learned about each peer: addresses with lifetimes,
// supported protocols, agent and protocol version, public key and a smoothed round-trip time.
//
// Thread-safe. Time comes from an injectable clock so that tests need no sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p {

class PeerStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  static constexpr Duration kTempAddrTtl = std::chrono::minutes(10);
  static constexpr Duration kConnectedAddrTtl = std::chrono::hours(24 * 365);
  static constexpr Duration kRecentlyConnectedTtl = std::chrono::minutes(15);
  // Weight of a new sample in the smoothed round-trip time.
  static constexpr double kLatencySmoothing = 0.1;
  // Bound on the addresses kept per peer; the oldest-expiring are dropped first.
  static constexpr size_t kMaxAddrsPerPeer = 64;

  explicit PeerStore(std::function<Clock::time_point()> now = Clock::now);

  // Adds addresses; an address already known keeps the later of its two expiry times.
  // A zero or negative ttl does nothing here.
  void addAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl);
  // Sets the lifetime of each address exactly; a zero or negative ttl removes it.
  void setAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl);
  // Changes every address of the peer whose ttl equals `from` to `to` (0 removes).
  void updateAddrs(const PeerId& peer, Duration from, Duration to);
  void clearAddrs(const PeerId& peer);
  // Unexpired addresses, in the order they were first added.
  std::vector<Multiaddr> addrs(const PeerId& peer) const;

  void setProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> protocols(const PeerId& peer) const;
  bool supports(const PeerId& peer, std::string_view protocol) const;

  void setAgent(const PeerId& peer, std::string agent, std::string protocolVersion);
  std::string agent(const PeerId& peer) const;
  std::string protocolVersion(const PeerId& peer) const;

  void setPublicKey(const PeerId& peer, PublicKey key);
  std::optional<PublicKey> publicKey(const PeerId& peer) const;

  void recordLatency(const PeerId& peer, Duration sample);
  // The smoothed round-trip time, zero when none was measured.
  Duration latency(const PeerId& peer) const;

  std::vector<PeerId> peers() const;
  // Forgets everything about a peer except its addresses.
  void removePeer(const PeerId& peer);

 private:
  struct AddrEntry {
    Multiaddr addr;
    Clock::time_point expires;
    Duration ttl;
  };
  struct Record {
    std::vector<AddrEntry> addrs;
    std::vector<std::string> protocols;
    std::string agent;
    std::string protocolVersion;
    std::optional<PublicKey> key;
    Duration latency{0};
  };

  void pruneLocked(Record& r, Clock::time_point now) const;

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  mutable std::unordered_map<PeerId, Record> records_;
};

}  // namespace p2p
