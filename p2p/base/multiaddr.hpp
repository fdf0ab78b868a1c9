// Multiaddr: the self-describing network address of libp2p, in its binary and text forms
// (multiformats multiaddr spec and its protocol table).
//
// A Multiaddr holds the validated binary form; the text form produced by toString() is
// canonical, so two addresses are equal exactly when their texts are equal. Every non-empty
// Multiaddr round-trips: parse(a.toString()) and fromBytes(a.bytes()) both give back `a`.
// Values are immutable and safe to share between threads; all functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p {

// Protocol codes of the multiaddr table that this stack knows. Addresses naming any other
// protocol are refused by the parsers.
namespace proto {
inline constexpr uint32_t kIp4 = 4;
inline constexpr uint32_t kTcp = 6;
inline constexpr uint32_t kDns = 53;
inline constexpr uint32_t kDns4 = 54;
inline constexpr uint32_t kDns6 = 55;
inline constexpr uint32_t kDnsaddr = 56;
inline constexpr uint32_t kUdp = 273;
inline constexpr uint32_t kIp6 = 41;
inline constexpr uint32_t kIp6zone = 42;
inline constexpr uint32_t kSni = 449;
inline constexpr uint32_t kNoise = 454;
inline constexpr uint32_t kQuic = 460;
inline constexpr uint32_t kQuicV1 = 461;
inline constexpr uint32_t kWebtransport = 465;
inline constexpr uint32_t kCerthash = 466;
inline constexpr uint32_t kTls = 448;
inline constexpr uint32_t kWs = 477;
inline constexpr uint32_t kWss = 478;
inline constexpr uint32_t kP2pCircuit = 290;
inline constexpr uint32_t kWebrtcDirect = 280;
inline constexpr uint32_t kWebrtc = 281;
inline constexpr uint32_t kP2p = 421;
// Less common protocols, understood so that addresses other peers advertise still parse.
inline constexpr uint32_t kDccp = 33;
inline constexpr uint32_t kIpcidr = 43;
inline constexpr uint32_t kSctp = 132;
inline constexpr uint32_t kP2pWebrtcStar = 275;
inline constexpr uint32_t kP2pWebrtcDirect = 276;
inline constexpr uint32_t kUdt = 301;
inline constexpr uint32_t kUtp = 302;
inline constexpr uint32_t kHttps = 443;
inline constexpr uint32_t kP2pWebsocketStar = 479;
inline constexpr uint32_t kHttp = 480;
}  // namespace proto

// An IPv4 or IPv6 address taken from an ip4/ip6 component.
//
// An IPv6 address in the IPv4-mapped range ::ffff:0:0/96 stays IPv6 (it came from an ip6
// component) but is printed as "::ffff:1.2.3.4" and is classified by its IPv4 part, as Go's
// net.IP does: ::ffff:127.0.0.1 is a loopback address and lies in "127.0.0.0/8".
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes; the rest stay zero

  // Dotted quad, or RFC 5952 text for IPv6 (lower case, longest zero run as "::").
  std::string toString() const;
  bool isLoopback() const;     // 127.0.0.0/8, ::1
  bool isUnspecified() const;  // 0.0.0.0, ::
  // True when the address lies in prefix/bits (given as text, e.g. "10.0.0.0/8" or
  // "fe80::/10"). An IPv4 prefix also matches IPv4-mapped IPv6 addresses; a plain IPv4
  // address never lies in an IPv6 prefix. Malformed prefix text matches nothing.
  bool inPrefix(std::string_view cidr) const;
  // A dotted quad (no leading zeros in an octet) or IPv6 text without a zone.
  static std::optional<IpAddress> parse(std::string_view text);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

class Multiaddr {
 public:
  struct Component {
    uint32_t code = 0;
    std::string_view name;  // protocol name from the table, e.g. "ip4"
    Bytes value;            // binary value; empty for protocols without one
    std::string valueText() const;  // the value as it appears in the text form
  };

  Multiaddr() = default;  // the empty address; its text is ""

  // Both parsers fail with kInvalidArgument on anything that is not a complete, valid,
  // non-empty address of known protocols. Text may end in "/" and may name "ipfs" for p2p.
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> fromBytes(BytesView bytes);
  // Joins components (`name` is ignored; `code` decides). The components must be valid,
  // as those of components() are: an unknown code or an invalid value is a programming
  // error and throws std::invalid_argument.
  static Multiaddr fromComponents(const std::vector<Component>& components);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;
  std::vector<Component> components() const;

  bool has(uint32_t code) const;
  // Text value of the first component with this code ("" for protocols without a value);
  // nullopt when there is none.
  std::optional<std::string> valueOf(uint32_t code) const;
  // The first ip4/ip6 component walking from the start, skipping ip6zone components;
  // nullopt when the first other component is not an IP.
  std::optional<IpAddress> firstIp() const;
  bool isCircuit() const { return has(proto::kP2pCircuit); }

  // The peer ID of a trailing /p2p component, if any.
  std::optional<PeerId> peerId() const;
  // This address without a trailing /p2p component.
  Multiaddr withoutPeerId() const;
  // This address followed by `inner`.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  // Appends /p2p/<id>. An address that already ends in /p2p/<id> is returned unchanged, and
  // so is any address when `id` is empty (it has no binary form to append).
  Multiaddr withPeerId(const PeerId& id) const;
  // Splits at the first /p2p-circuit: the relay part before it and the rest from it on.
  // Without a circuit the first part is the whole address and the second is empty.
  std::pair<Multiaddr, Multiaddr> splitAtCircuit() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace p2p
