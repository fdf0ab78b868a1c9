// Port mappings on the home gateway, so that a host behind NAT can be dialled from
// outside: UPnP IGD (miniupnpc) first, NAT-PMP (libnatpmp, RFC 6886) when no IGD answers.
// The mapper asks for each TCP and QUIC (UDP) listen port under the same external port,
// renews every mapping halfway through the lease the gateway granted, and removes its
// mappings on close(). A gateway that fails is asked again after a delay that doubles from
// `retryFirst` up to `retryMax`; each failure reaches the info log once until that port is
// mapped again. The external addresses it holds ("/ip4/<external IP>/tcp/<port>",
// "/ip4/<external IP>/udp/<port>/quic-v1") join what the node advertises, but only for an
// external IP that can be reached from the internet and a granted port that is not 0.
//
// Threading: the gateway libraries block, so the mapper runs on a thread of its own;
// externalAddrs() may be called from any thread. `onChange` is called on the mapper's
// thread with the new external addresses whenever they change and must return promptly.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/connectivity/portmap_gateway.hpp"
#include "p2p/base/multiaddr.hpp"

namespace core {

struct PortToMap {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t port = 0;
  friend auto operator<=>(const PortToMap&, const PortToMap&) = default;
};

struct PortMapConfig {
  static constexpr std::chrono::seconds kDefaultLease{3600};
  static constexpr std::chrono::milliseconds kDefaultRetryFirst{std::chrono::seconds(30)};
  static constexpr std::chrono::milliseconds kDefaultRetryMax{std::chrono::minutes(30)};
  static constexpr std::chrono::milliseconds kDefaultDiscoverWait{2000};

  std::chrono::seconds lease = kDefaultLease;
  std::chrono::milliseconds retryFirst = kDefaultRetryFirst;
  std::chrono::milliseconds retryMax = kDefaultRetryMax;
  std::chrono::milliseconds discoverWait = kDefaultDiscoverWait;
  std::string description = "ov-pylon";
  // Finds the gateway, or returns null when none answers. Empty: findGateway(discoverWait).
  std::function<std::unique_ptr<PortMapGateway>()> findGateway;
};

struct PortMapping {
  PortToMap local;
  uint16_t externalPort = 0;
  std::string externalIp;
  std::string via;  // "upnp" or "natpmp"
  std::chrono::steady_clock::time_point renewAt;
};

// The ports worth mapping among listen addresses: "/ip4/A/tcp/N" and
// "/ip4/A/udp/N/quic-v1" with A neither loopback nor link-local; sorted, each once.
std::vector<PortToMap> portsToMap(std::span<const p2p::Multiaddr> listenAddrs);

// When to renew a mapping granted for `granted` at `now`, having asked for `asked`: halfway
// through the shorter of the two, and not sooner than 30 s from now (a gateway granting a
// few seconds must not make us spin). A permanent grant (0) is refreshed every 30 min.
std::chrono::steady_clock::time_point renewTime(std::chrono::steady_clock::time_point now,
                                                std::chrono::seconds granted,
                                                std::chrono::seconds asked);

// The wait before the next attempt after `failures` (>= 1) failed rounds in a row.
std::chrono::milliseconds retryDelay(int failures, std::chrono::milliseconds first,
                                     std::chrono::milliseconds max);

// The address to advertise for a mapping; nullopt when the gateway's external IP is not a
// dotted quad that the internet can reach (private, carrier-grade NAT, loopback,
// link-local, unspecified, "this network", multicast, reserved, broadcast) or the port is 0.
std::optional<p2p::Multiaddr> mappedAddr(MapProtocol protocol, const std::string& externalIp,
                                         uint16_t externalPort);

class PortMapper {
 public:
  static std::unique_ptr<PortMapper> start(
      std::vector<PortToMap> ports, PortMapConfig config,
      std::function<void(std::vector<p2p::Multiaddr>)> onChange);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Removes the mappings (bounded by the gateway libraries' own timeouts) and ends the
  // thread. Idempotent.
  void close();
  std::vector<p2p::Multiaddr> externalAddrs() const;

 private:
  PortMapper(std::vector<PortToMap> ports, PortMapConfig config,
             std::function<void(std::vector<p2p::Multiaddr>)> onChange);
  void run();
  // Maps the ports that are not mapped and renews those due; true when all are mapped.
  bool mapRound(PortMapGateway& gw);
  // An info line the first time `key` fails since it last worked, a debug line otherwise.
  void noteFailure(const std::string& key, const std::string& what);
  void publish(std::vector<PortMapping> next);

  std::vector<PortToMap> ports_;
  PortMapConfig config_;
  std::function<void(std::vector<p2p::Multiaddr>)> onChange_;
  std::set<std::string> failing_;  // mapper thread only
  mutable std::mutex mu_;          // guards everything below
  std::condition_variable cv_;
  std::vector<PortMapping> mappings_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace core
