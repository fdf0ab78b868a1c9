// Fuzzes the multiaddr parsers: the input is tried as text and as bytes. Whatever parses
// must round-trip through its canonical text, its bytes and its components, and the
// accessors must not crash on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "p2p/base/multiaddr.hpp"

namespace {

using p2p::BytesView;
using p2p::IpAddress;
using p2p::Multiaddr;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "multiaddr round trip failed: %s\n", what);
    std::abort();
  }
}

void checkAddress(const Multiaddr& m) {
  check(!m.empty(), "a parsed address is empty");
  const std::string text = m.toString();
  auto fromText = Multiaddr::parse(text);
  check(fromText.has_value(), "canonical text does not parse");
  check(*fromText == m, "canonical text parses to another address");
  check(fromText->toString() == text, "canonical text is not stable");
  auto fromBytes = Multiaddr::fromBytes(m.bytes());
  check(fromBytes.has_value(), "bytes do not parse");
  check(*fromBytes == m, "bytes parse to another address");

  const auto components = m.components();
  check(Multiaddr::fromComponents(components) == m, "components do not rebuild the address");
  std::string joined;
  for (const auto& c : components) {
    joined += "/";
    joined += c.name;
    const std::string value = c.valueText();
    check(m.has(c.code), "has() misses a component");
    if (!value.empty()) joined += "/" + value;
  }
  check(joined == text, "components print differently from the address");

  if (const auto ip = m.firstIp()) {
    check(IpAddress::parse(ip->toString()) == ip, "first IP does not round-trip");
    (void)ip->isLoopback();
    (void)ip->isUnspecified();
    (void)ip->inPrefix("10.0.0.0/8");
    (void)ip->inPrefix("fe80::/10");
  }
  if (const auto id = m.peerId()) {
    check(m.withPeerId(*id) == m, "re-adding the trailing peer ID changes the address");
    check(m.withoutPeerId().bytes().size() < m.bytes().size(), "peer ID not removed");
  }
  const auto [relay, rest] = m.splitAtCircuit();
  check(relay.encapsulate(rest) == m, "circuit split loses bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::parse(text)) checkAddress(*m);
  if (auto m = Multiaddr::fromBytes(BytesView(data, size))) checkAddress(*m);
  if (auto ip = IpAddress::parse(text)) {
    check(IpAddress::parse(ip->toString()) == ip, "IP text does not round-trip");
  }
  return 0;
}
