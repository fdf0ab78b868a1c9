// The gateways the port mapper talks to: a UPnP IGD found by SSDP (miniupnpc) or the
// default router speaking NAT-PMP (libnatpmp). Each call blocks for at most a few seconds.
// A gateway object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/base/error.hpp"

namespace core {

struct GrantedMapping {
  uint16_t externalPort = 0;
  std::string externalIp;
  std::chrono::seconds lifetime{0};  // 0: until removed
};

class PortMapGateway {
 public:
  virtual ~PortMapGateway() = default;
  virtual const char* kind() const = 0;  // "upnp", "natpmp"
  // Asks for external TCP port `port` to lead to our `port` for `lease`.
  virtual p2p::Result<GrantedMapping> mapTcp(uint16_t port, std::chrono::seconds lease,
                                             const std::string& description) = 0;
  virtual void unmapTcp(uint16_t port, uint16_t externalPort) = 0;
};

// A UPnP IGD answering within `wait`, else a NAT-PMP gateway answering within a few
// seconds, else nullptr.
std::unique_ptr<PortMapGateway> findGateway(std::chrono::milliseconds wait);

}  // namespace core
