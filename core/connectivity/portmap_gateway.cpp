#include "core/connectivity/portmap_gateway.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <array>
#include <string>

namespace core {
namespace {

// UPnP IGD: OnlyPermanentLeasesSupported; the gateway takes a lease of 0 only.
constexpr int kUpnpOnlyPermanentLeases = 725;
// libnatpmp retries for about a minute on its own; a gateway that has not answered within
// this long is taken as absent.
constexpr std::chrono::seconds kNatPmpAnswerWait{3};

class UpnpGateway final : public PortMapGateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lanAddr)
      : urls_(urls), data_(data), lan_(std::move(lanAddr)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }
  const char* kind() const override { return "upnp"; }

  p2p::Result<std::string> externalIp() override {
    // miniupnpc copies at most 16 bytes into it, terminated.
    std::array<char, 40> ext{};
    const int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext.data());
    if (r != UPNPCOMMAND_SUCCESS) {
      return p2p::fail(p2p::ErrorKind::kUnavailable,
                       std::string("upnp: no external address: ") + strupnperror(r));
    }
    ext.back() = '\0';
    return std::string(ext.data());
  }

  p2p::Result<GrantedMapping> map(MapProtocol protocol, uint16_t port, std::chrono::seconds lease,
                                  const std::string& description) override {
    const std::string p = std::to_string(port);
    const char* proto = protocol == MapProtocol::kTcp ? "TCP" : "UDP";
    auto add = [&](const std::string& leaseText) {
      return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(), p.c_str(),
                                 lan_.c_str(), description.c_str(), proto, nullptr,
                                 leaseText.c_str());
    };
    int r = add(std::to_string(lease.count()));
    if (r == kUpnpOnlyPermanentLeases) {
      lease = std::chrono::seconds(0);
      r = add("0");
    }
    if (r != UPNPCOMMAND_SUCCESS) {
      return p2p::fail(p2p::ErrorKind::kUnavailable,
                       std::string("upnp: mapping refused: ") + strupnperror(r));
    }
    return GrantedMapping{port, lease};
  }

  void unmap(MapProtocol protocol, uint16_t, uint16_t externalPort) override {
    const std::string p = std::to_string(externalPort);
    (void)UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(),
                                 protocol == MapProtocol::kTcp ? "TCP" : "UDP", nullptr);
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;
};

class NatPmpGateway final : public PortMapGateway {
 public:
  explicit NatPmpGateway(natpmp_t p) : p_(p) {}
  ~NatPmpGateway() override { closenatpmp(&p_); }
  const char* kind() const override { return "natpmp"; }

  p2p::Result<std::string> externalIp() override {
    natpmpresp_t resp{};
    if (sendpublicaddressrequest(&p_) < 0 || !await(resp) ||
        resp.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
      return p2p::fail(p2p::ErrorKind::kUnavailable, "natpmp: no external address");
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (!inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, text.data(), text.size())) {
      return p2p::fail(p2p::ErrorKind::kUnavailable, "natpmp: no external address");
    }
    return std::string(text.data());
  }

  p2p::Result<GrantedMapping> map(MapProtocol protocol, uint16_t port, std::chrono::seconds lease,
                                  const std::string&) override {
    natpmpresp_t resp{};
    const bool tcp = protocol == MapProtocol::kTcp;
    // RFC 6886: a lifetime of 0 in the answer to a request for a mapping is no mapping.
    if (sendnewportmappingrequest(&p_, tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP, port, port,
                                  static_cast<uint32_t>(lease.count())) < 0 ||
        !await(resp) ||
        resp.type != (tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING) ||
        resp.pnu.newportmapping.privateport != port || resp.pnu.newportmapping.lifetime == 0) {
      return p2p::fail(p2p::ErrorKind::kUnavailable, "natpmp: mapping refused");
    }
    return GrantedMapping{resp.pnu.newportmapping.mappedpublicport,
                          std::chrono::seconds(resp.pnu.newportmapping.lifetime)};
  }

  void unmap(MapProtocol protocol, uint16_t port, uint16_t externalPort) override {
    natpmpresp_t resp{};
    // RFC 6886: a lifetime of 0 removes the mapping.
    if (sendnewportmappingrequest(
            &p_, protocol == MapProtocol::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP, port,
            externalPort, 0) >= 0) {
      (void)await(resp);
    }
  }

 private:
  // Reads the answer to the request just sent; false when none came in time.
  bool await(natpmpresp_t& resp) {
    const auto deadline = std::chrono::steady_clock::now() + kNatPmpAnswerWait;
    for (;;) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(p_.s, &fds);
      timeval tv{};
      if (getnatpmprequesttimeout(&p_, &tv) < 0) return false;
      if (tv.tv_sec > 1) tv = timeval{1, 0};
      (void)select(p_.s + 1, &fds, nullptr, nullptr, &tv);
      const int r = readnatpmpresponseorretry(&p_, &resp);
      if (r == 0) return true;
      if (r != NATPMP_TRYAGAIN || std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  natpmp_t p_;
};

std::unique_ptr<PortMapGateway> findUpnp(std::chrono::milliseconds wait) {
  int err = 0;
  UPNPDev* devs = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr,
                               UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  if (!devs) return nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
  const int r = UPNP_GetValidIGD(devs, &urls, &data, lan.data(), static_cast<int>(lan.size()));
  freeUPNPDevlist(devs);
  // miniupnpc 2.2 (API 17) answers 1 for a connected IGD and 2 for one that is either not
  // connected or whose external address lies in a reserved range (a gateway behind another
  // NAT, or a lab network). The second kind is asked for its status once more: connected,
  // it is used, and the mapper judges the external address itself.
  const bool usable = r == 1 || (r == 2 && UPNPIGD_IsConnected(&urls, &data) == 1);
  if (!usable) {
    if (r != 0) FreeUPNPUrls(&urls);
    return nullptr;
  }
  lan.back() = '\0';
  return std::make_unique<UpnpGateway>(urls, data, std::string(lan.data()));
}

std::unique_ptr<PortMapGateway> findNatPmp() {
  natpmp_t p{};
  if (initnatpmp(&p, 0, 0) < 0) return nullptr;
  auto gw = std::make_unique<NatPmpGateway>(p);
  if (!gw->externalIp()) return nullptr;
  return gw;
}

}  // namespace

const char* protocolName(MapProtocol p) { return p == MapProtocol::kTcp ? "tcp" : "udp"; }

std::unique_ptr<PortMapGateway> findGateway(std::chrono::milliseconds wait) {
  if (auto gw = findUpnp(wait)) return gw;
  return findNatPmp();
}

}  // namespace core
