// The IP part of a socket address as the first component of a multiaddr ("/ip4/..." or
// "/ip6/..."), both ways: what the TCP and QUIC transports share of their address forms.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "p2p/base/multiaddr.hpp"

namespace p2p::net {

namespace asio = boost::asio;

// The address of an ip4 or ip6 component of the right length; nothing otherwise.
inline std::optional<asio::ip::address> ipOfComponent(const Multiaddr::Component& c) {
  if (c.code == proto::kIp4 && c.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  if (c.code == proto::kIp6 && c.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// The component of `addr`; an IPv4-mapped IPv6 address becomes ip4.
inline Multiaddr::Component ipComponentOf(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return {proto::kIp4, "ip4", Bytes(b.begin(), b.end())};
  }
  const auto b = addr.to_v6().to_bytes();
  return {proto::kIp6, "ip6", Bytes(b.begin(), b.end())};
}

// A port component ("tcp" or "udp") in network byte order.
inline Multiaddr::Component portComponent(uint32_t code, const char* name, uint16_t port) {
  return {code, name, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}};
}

}  // namespace p2p::net
