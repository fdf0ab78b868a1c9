// The wire forms of the rendezvous broker: the entry a node posts under a rendezvous key,
// the broker's answer to a read, and the conversion of listed entries into peer address
// records. Pure functions without I/O, so the fuzz target links them alone.
//
// Everything read from a broker is untrusted: bodies are bounded, JSON nesting is bounded
// before parsing, a field of the wrong type makes the whole answer unreadable, and an
// address counts only when it parses, ends in the peer ID it is filed under and could lead
// to another machine. Thread-safety: none needed; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// What one node reports about itself under a rendezvous key. Optional texts are left out
// of the JSON when empty.
struct rvEntry {
  std::string peer;                // base58 peer ID of the reporting node
  std::vector<std::string> addrs;  // multiaddr texts, each ending in /p2p/<peer>
  std::string appid, name, product, version, os;

  friend bool operator==(const rvEntry&, const rvEntry&) = default;
};

// A broker's answer to a read: the entries under the key and its relay list (the
// comma-separated relay multiaddrs; possibly empty).
struct rvAnswer {
  std::vector<rvEntry> peers;
  std::string relays;
};

// A device as a broker listed it, after validation.
struct rvRecord {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
};

// Bounds on what is read from a broker. Larger bodies are not read past the limit and
// count as no answer; entries, addresses and texts beyond their counts are dropped.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr size_t kMaxAnswerEntries = 64;
inline constexpr size_t kMaxEntryAddrs = 32;
inline constexpr size_t kMaxTextBytes = 512;
inline constexpr size_t kMaxRelaysBytes = 4096;
// An entry a node posts is far smaller; the broker server refuses bigger request bodies.
inline constexpr size_t kMaxEntryBytes = 16 * 1024;
inline constexpr size_t kMaxBrokerJsonDepth = 8;

// The path every broker request goes to, after the base address; the key follows.
inline constexpr std::string_view kRendezvousPath = "/api/pylon/rendezvous?key=";

// The JSON object of an entry, keys in a fixed order.
std::string encodeEntry(const rvEntry& e);
// Reads a posted entry (the broker server's side). Errors (kInvalidArgument): not JSON, not
// an object, a field of the wrong type, a "peer" that is not a peer ID, too big.
p2p::Result<rvEntry> decodeEntry(std::string_view body);

std::string encodeAnswer(const rvAnswer& a);
// Reads a broker's answer. Errors (kProtocol): too big, too deeply nested, not JSON, not an
// object, or "peers"/"relays"/an entry's field of the wrong type. Missing or null fields
// read as empty.
p2p::Result<rvAnswer> decodeAnswer(std::string_view body);

// The devices the entries list, grouped by the peer ID that ends each address (the
// entry's own "peer" field is not trusted for that). Addresses that do not parse, carry
// no peer ID or could not lead to another machine (loopback, unspecified, multicast,
// broadcast, link-local) are skipped; `self` and devices left without addresses are left
// out. Devices keep the order of their first address; addresses are unique per device.
std::vector<rvRecord> entriesToRecords(const std::vector<rvEntry>& entries,
                                       const p2p::PeerId& self);

// Whether an address a broker lists could be a way to reach the device it names.
bool plausibleListedAddr(const p2p::Multiaddr& addr);

// A rendezvous key: "ovpylon1-" and 26 characters of upper-case base32.
bool validRendezvousKey(std::string_view key);

}  // namespace core
