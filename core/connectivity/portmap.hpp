// Port mappings on the home gateway, so that a host behind NAT can be dialled from
// outside: UPnP IGD (miniupnpc) first, NAT-PMP (libnatpmp, RFC 6886) when no IGD answers.
// The mapper asks for each TCP listen port under the same external port, renews every
// mapping halfway through the lease the gateway granted, retries a gateway that failed
// every `retryEvery`, and removes its mappings on close(). The external addresses it holds
// ("/ip4/<gateway's external IP>/tcp/<external port>") join what the node advertises.
//
// Threading: the gateway libraries block, so the mapper runs on a thread of its own;
// externalAddrs() may be called from any thread. `onChange` is called on the mapper's
// thread with the new external addresses whenever they change and must return promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/multiaddr.hpp"

namespace core {

struct PortMapConfig {
  static constexpr std::chrono::seconds kDefaultLease{3600};
  static constexpr std::chrono::seconds kDefaultRetryEvery{300};
  static constexpr std::chrono::milliseconds kDefaultDiscoverWait{2000};

  std::chrono::seconds lease = kDefaultLease;
  std::chrono::seconds retryEvery = kDefaultRetryEvery;
  std::chrono::milliseconds discoverWait = kDefaultDiscoverWait;
  std::string description = "ov-pylon";
};

struct PortMapping {
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  std::string externalIp;
  std::string via;  // "upnp" or "natpmp"
  std::chrono::steady_clock::time_point renewAt;
};

// When to renew a mapping granted for `granted` at `now`: halfway through, and not sooner
// than 30 s from now (a gateway granting a few seconds must not make us spin).
std::chrono::steady_clock::time_point renewTime(std::chrono::steady_clock::time_point now,
                                                std::chrono::seconds granted);
// The address to advertise for a mapping; nullopt when the gateway's external IP is not a
// usable IPv4 address (unparsable, unspecified, loopback) or the port is 0.
std::optional<p2p::Multiaddr> mappedAddr(const std::string& externalIp, uint16_t externalPort);

class PortMapper {
 public:
  static std::unique_ptr<PortMapper> start(
      std::vector<uint16_t> tcpPorts, PortMapConfig config,
      std::function<void(std::vector<p2p::Multiaddr>)> onChange);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Removes the mappings (bounded by the gateway libraries' own timeouts) and ends the
  // thread. Idempotent.
  void close();
  std::vector<p2p::Multiaddr> externalAddrs() const;

 private:
  struct Gateway;
  PortMapper(std::vector<uint16_t> tcpPorts, PortMapConfig config,
             std::function<void(std::vector<p2p::Multiaddr>)> onChange);
  void run();
  // Maps or renews every port on `gw`; true when all are mapped.
  bool mapAll(Gateway& gw);
  void publish(std::vector<PortMapping> next);

  std::vector<uint16_t> ports_;
  PortMapConfig config_;
  std::function<void(std::vector<p2p::Multiaddr>)> onChange_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<PortMapping> mappings_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace core
