// The records of libp2p peer discovery over Multicast DNS: the queries a node sends, the
// answer it gives about itself and the peers it reads from others' answers. No I/O; the
// discovery service (mdns.hpp) drives these.
//
// A service is named in two forms, and both are spoken:
//  - the local form, inside the `local` domain as libp2p's mDNS discovery document and
//    go-libp2p name it: a PTR `<service>.local` -> `<instance>.<service>.local`, the TXT
//    `dnsaddr=` records, SRV and A/AAAA of the instance in the additional section;
//  - js-libp2p's bare form, where the service tag itself is the query name: a PTR
//    `<service>` -> `<instance>.<service>` and the TXT records of that instance, all in the
//    answer section.
// Each TXT record holds one string `dnsaddr=<multiaddr>/p2p/<peer id>`.
//
// Functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/proto/mdns_msg.hpp"

namespace p2p::mdns {

inline constexpr uint16_t kPort = 5353;
// TTL of our records in multicast answers (as js-libp2p), and the most a legacy unicast
// answer may carry (RFC 6762 section 6.7).
inline constexpr uint32_t kRecordTtl = 120;
inline constexpr uint32_t kLegacyTtl = 10;
// Addresses taken per peer from one packet, and addresses we announce.
inline constexpr size_t kMaxAddrsPerPeer = 32;
inline constexpr size_t kMaxAnnouncedAddrs = 32;

// Which of the two forms a query asks for, as bits.
enum Form : unsigned { kLocalForm = 1, kBareForm = 2, kBothForms = 3 };

// Who we are, for building answers.
struct Self {
  std::string service;   // the service tag, e.g. "orvella-pylon"
  std::string instance;  // our instance label, one DNS label
  PeerId id;
};

// One query asking for both forms (PTR, class IN, multicast response wanted, id 0).
Message buildQuery(std::string_view service);

// The forms whose PTR name a question of `query` asks for (type PTR or ANY, class IN or
// ANY); 0 when it asks for neither, and for responses.
unsigned askedForms(const Message& query, std::string_view service);

// Our answer in `forms`, announcing `addrs` (each gets our /p2p/<id>; circuit addresses are
// left out, and loopback ones too when another is there), with records of `ttl` seconds
// (0 for goodbyes). Addresses are dropped from the end until the packet fits kMaxPacketSize.
// With `legacyQuery` the answer is for a legacy resolver: its id and questions are echoed and
// no record has the cache-flush bit (the caller picks a TTL of at most kLegacyTtl). Fails
// with kNotFound when no address is left to announce.
Result<Bytes> encodeAnswer(const Self& self, const std::vector<Multiaddr>& addrs, unsigned forms,
                           uint32_t ttl, const Message* legacyQuery = nullptr);

// The answer as a message, before the size is checked; encodeAnswer is what senders use.
Message buildAnswer(const Self& self, const std::vector<Multiaddr>& addrs, unsigned forms,
                    uint32_t ttl);

struct Sighting {
  PeerId peer;
  std::vector<Multiaddr> addrs;  // without the trailing /p2p/<id>, in packet order
  friend bool operator==(const Sighting&, const Sighting&) = default;
};

// The peers a response announces for `service`: TXT `dnsaddr=` records in the answer or
// additional section whose owner is an instance that a PTR of the packet names, or whose
// name ends in `.<service>.local` or `.<service>`. Addresses without a trailing /p2p part
// or that do not parse are skipped; records with TTL 0 (goodbyes) are ignored; `self` is
// left out. One entry per peer, in order of first appearance, at most kMaxAddrsPerPeer
// addresses each.
std::vector<Sighting> readSightings(const Message& response, std::string_view service,
                                    const PeerId& self);

}  // namespace p2p::mdns
