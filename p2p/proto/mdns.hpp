// Peer discovery on the local link over Multicast DNS, as libp2p peers do it: we announce
// our addresses under a service name, answer queries for it and report the peers whose
// answers we hear. The records and both naming forms are described in mdns_records.hpp.
//
// The service shares UDP port 5353 with a system responder such as avahi-daemon (both
// sockets are bound with SO_REUSEADDR and SO_REUSEPORT), joins 224.0.0.251 and ff02::fb on
// every chosen interface and sends on each of them on its own. It announces itself twice at
// start, 1 s apart, queries at start, after 1 s and 3 s, then every queryInterval (leaving a
// round out on an interface where another node has just asked the same), answers at most
// once a second per interface and family with multicast (RFC 6762 section 6) and answers
// unicast to queries that ask for it (the QU bit) or come from a port other than 5353
// (legacy resolvers). It answers only questions for its own service name. An interface that
// appears, or whose addresses change, is joined and announced on at the next query round.
//
// Threading: the service runs on an io_context and thread of its own. FoundFn and the
// address callback are called on that thread and must not call close(); close() and the
// destructor may be called from any other thread and return once the thread has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::mdns {

struct Options {
  static constexpr std::chrono::milliseconds kDefaultQueryInterval{std::chrono::seconds(60)};

  std::string serviceName;                                          // "orvella-pylon" in the app
  std::chrono::milliseconds queryInterval = kDefaultQueryInterval;  // after the start burst
  // Interfaces to use, by name; empty means every interface that is up, multicast-capable
  // and not loopback (and loopback when it is the only one up, so a test in a namespace of
  // its own works). The list is read again at every query round and new ones are joined.
  std::vector<std::string> interfaces;
};

// Called with a peer's ID and its addresses (without /p2p/<id>), once per peer per packet
// that announces it.
using FoundFn = std::function<void(const PeerId& peer, std::vector<Multiaddr> addrs)>;

class Service {
 public:
  // `self`: our peer ID (answers announcing it are ignored); `addrs`: what to announce,
  // called each time an answer is built. Fails with kUnavailable when neither an IPv4 nor
  // an IPv6 socket on port 5353 can be opened, and with kInvalidArgument for a service name
  // that is not one DNS label.
  static Result<std::unique_ptr<Service>> start(PeerId self,
                                                std::function<std::vector<Multiaddr>()> addrs,
                                                Options opts, FoundFn found);

  // Sends goodbyes (our records with TTL 0), stops the thread and joins it. Idempotent.
  void close();
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace p2p::mdns
