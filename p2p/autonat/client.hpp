// The AutoNAT v1 client: finds out whether this host can be dialled from outside by asking
// connected peers that speak /libp2p/autonat/1.0.0 (as identify reported) to dial it back
// at its advertised and observed addresses. Each round asks up to `peersPerRound` peers;
// their answers feed a Verdict, and a change of verdict is reported on the host's event bus
// as local reachability changed. Only OK and E_DIAL_ERROR count as answers; refusals and
// errors of the server say nothing about this host.
//
// Threading: runs on the host's network thread; the public members may be called from any
// thread. Lifetime: holds the host weakly; stop() ends the loop at its next wait.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/autonat/autonat_msg.hpp"
#include "p2p/autonat/verdict.hpp"
#include "p2p/host/host.hpp"

namespace p2p::autonat {

struct ClientConfig {
  static constexpr std::chrono::seconds kDefaultBootDelay{15};
  static constexpr std::chrono::seconds kDefaultRetryInterval{90};
  static constexpr std::chrono::seconds kDefaultRefreshInterval{900};
  static constexpr std::chrono::seconds kDefaultRequestTimeout{30};
  static constexpr std::chrono::seconds kDefaultPeerCooldown{60};

  std::chrono::milliseconds bootDelay = kDefaultBootDelay;
  // Between rounds while the verdict is unknown, and once it is known.
  std::chrono::milliseconds retryInterval = kDefaultRetryInterval;
  std::chrono::milliseconds refreshInterval = kDefaultRefreshInterval;
  // One request: stream, dial-back and answer. Servers give a dial-back up to 15 s.
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  // A server is asked again only after this long.
  std::chrono::milliseconds peerCooldown = kDefaultPeerCooldown;
  size_t peersPerRound = Verdict::kDefaultConfidence;
  size_t confidence = Verdict::kDefaultConfidence;
  // Test seam: ask for loopback addresses too (loopback tests have no others).
  bool includeLoopback = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> start(std::shared_ptr<Host> host, ClientConfig config);
  void stop();
  // Forgets the answers so far and asks again now (after a network change).
  void refreshNow();
  Reachability reachability() const;

  // The addresses this host asks servers to dial: its advertised and observed addresses
  // without relay circuits, loopback (unless included) or unspecified ones, each once.
  static std::vector<Multiaddr> addrsToTest(const Host& host, bool includeLoopback);

 private:
  Client(std::shared_ptr<Host> host, ClientConfig config);
  Task<void> run();
  Task<void> round();
  Task<Result<DialResponse>> ask(PeerId peer, std::vector<Multiaddr> addrs);

  std::weak_ptr<Host> host_;
  ClientConfig config_;
  asio::steady_timer wake_;  // network thread
  mutable std::mutex mu_;    // guards everything below
  Verdict verdict_;
  std::map<PeerId, std::chrono::steady_clock::time_point> asked_;
  bool stopped_ = false;
  bool refresh_ = false;
};

}  // namespace p2p::autonat
