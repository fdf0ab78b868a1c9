// Keeps reservations with relays so that peers can reach this host through them: asks a
// source for relay candidates, reserves over /libp2p/circuit/relay/0.2.0/hop, renews each
// reservation before it expires (and at once after a network change), and publishes the
// circuit addresses it yields through the host (Host::setRelayAddrs, which also reports
// them on the event bus). A relay that refuses or cannot be reached is left alone for
// `backoff`; a relay whose connection goes is replaced. The connection to a relay holding
// a reservation is protected with the tag "autorelay".
//
// Vouchers: a voucher the relay sends is checked (signed by the relay, for this host);
// one that fails the check fails the reservation. A relay that sends none is accepted.
//
// Threading: runs on the host's network thread. The source is called there too and must
// return promptly. The other members may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/proto/circuit_msg.hpp"

namespace p2p::circuit {

struct RelayCandidate {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

// Up to `wanted` candidates, best first.
using RelaySource = std::function<std::vector<RelayCandidate>(size_t wanted)>;

struct AutoRelayConfig {
  size_t keep = 1;           // relays to hold reservations with
  size_t maxCandidates = 4;  // asked of the source at a time
  std::chrono::seconds bootDelay{15};
  std::chrono::seconds backoff{120};
  std::chrono::seconds minInterval{15};  // between source queries
};

inline constexpr std::string_view kAutoRelayTag = "autorelay";

class AutoRelay : public std::enable_shared_from_this<AutoRelay> {
 public:
  static std::shared_ptr<AutoRelay> start(std::shared_ptr<Host> host, RelaySource source,
                                          AutoRelayConfig config);
  void stop();
  // Renews every reservation now and asks the source again (after a network change).
  void refreshNow();
  std::vector<Multiaddr> circuitAddrs() const;
  std::vector<PeerId> relays() const;
  // The limits the relay announced for circuits to this host, if any.
  std::optional<Limit> limitOf(const PeerId& relay) const;

 private:
  struct Held {
    std::vector<Multiaddr> circuitAddrs;
    std::optional<Limit> limit;
    std::chrono::steady_clock::time_point renewAt;
  };
  AutoRelay(std::shared_ptr<Host> host, RelaySource source, AutoRelayConfig config);
  Task<void> run();
  Task<Result<Held>> reserve(RelayCandidate c);
  void publish();

  std::weak_ptr<Host> host_;
  RelaySource source_;
  AutoRelayConfig config_;
  asio::steady_timer wake_;
  mutable std::mutex mu_;  // guards the members below
  std::map<PeerId, Held> held_;
  bool renewAll_ = false;
  bool stopped_ = false;
  // Network thread only.
  std::map<PeerId, std::chrono::steady_clock::time_point> backoff_;
};

}  // namespace p2p::circuit
