// The gateways the port mapper talks to: a UPnP IGD found by SSDP (miniupnpc) or the
// default router speaking NAT-PMP (libnatpmp). Each call blocks for at most a few seconds.
// A gateway object is used by one thread at a time.
//
// Whatever a gateway answers is outside input (any device on the LAN can answer SSDP or
// claim to be the router): the libraries copy it into fixed-size buffers, and the mapper
// checks the external address and granted port before anything is advertised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/base/error.hpp"

namespace core {

enum class MapProtocol { kTcp, kUdp };

// "tcp" or "udp".
const char* protocolName(MapProtocol p);

struct GrantedMapping {
  uint16_t externalPort = 0;
  std::chrono::seconds lifetime{0};  // 0: until removed
};

class PortMapGateway {
 public:
  virtual ~PortMapGateway() = default;
  virtual const char* kind() const = 0;  // "upnp", "natpmp"
  // The gateway's address on its outside, as text it sent.
  virtual p2p::Result<std::string> externalIp() = 0;
  // Asks for an external port to lead to our `port` for `lease`; the same number is asked
  // for, though a NAT-PMP gateway may grant another.
  virtual p2p::Result<GrantedMapping> map(MapProtocol protocol, uint16_t port,
                                          std::chrono::seconds lease,
                                          const std::string& description) = 0;
  virtual void unmap(MapProtocol protocol, uint16_t port, uint16_t externalPort) = 0;
};

// A UPnP IGD answering within `wait`, else a NAT-PMP gateway answering within a few
// seconds, else nullptr.
std::unique_ptr<PortMapGateway> findGateway(std::chrono::milliseconds wait);

}  // namespace core
