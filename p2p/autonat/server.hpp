// The AutoNAT v1 server: answers DIAL requests on /libp2p/autonat/1.0.0 by dialling the
// requester back from a separate host with an identity of its own, so the test says
// whether a fresh connection reaches the requester, not whether one already exists.
//
// A dial-back server must not be usable to make connections to anyone else, so it dials
// only addresses whose IP is the one the request came from (the remote IP of the
// requester's connection), at most `maxAddrsDialed` of them, never over a relayed
// connection, and only for the peer that asks. Requests are rate limited per peer and for
// the whole server, and at most `maxConcurrent` dial-backs run at a time (one per peer);
// anything over a limit is answered E_DIAL_REFUSED at once. Only a fresh connection to one
// of the requested addresses counts as reached.
//
// Threading: requests are served on the host's network thread, dial-backs on the dial-back
// host's. stop() may be called from any thread but the network threads.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "p2p/autonat/autonat_msg.hpp"
#include "p2p/host/host.hpp"

namespace p2p::autonat {

struct ServerConfig {
  static constexpr std::chrono::seconds kDefaultDialTimeout{15};
  static constexpr std::chrono::seconds kDefaultReadTimeout{10};

  std::chrono::milliseconds dialTimeout = kDefaultDialTimeout;
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  size_t maxConcurrent = 4;
  size_t maxAddrsDialed = 4;
  // Requests admitted per minute, from one peer and in all.
  size_t perPeerPerMinute = 3;
  size_t globalPerMinute = 30;
  // Dial private, loopback and documentation addresses too (test beds only).
  bool allowNonPublic = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> start(std::shared_ptr<Host> host, ServerConfig config);
  // Stops answering and closes the dial-back host.
  void stop();

  // The addresses of `dial` that may be dialled for a request that came from `observed`:
  // same IP, not a circuit, public unless allowed otherwise, at most `limit`.
  static std::vector<Multiaddr> dialableAddrs(const std::vector<Multiaddr>& requested,
                                              const IpAddress& observed, bool allowNonPublic,
                                              size_t limit);
  static bool isPublicIp(const IpAddress& ip);

 private:
  Server(std::shared_ptr<Host> host, std::shared_ptr<Host> dialer, ServerConfig config);
  Task<void> serve(StreamPtr s);
  Task<DialResponse> handle(StreamPtr s);
  Task<DialResponse> dialBack(PeerId peer, std::vector<Multiaddr> addrs);
  // Takes a request slot for `peer` now; false when a rate limit is reached.
  bool admit(const PeerId& peer, std::chrono::steady_clock::time_point now);

  std::weak_ptr<Host> host_;
  std::shared_ptr<Host> dialer_;
  ServerConfig config_;
  std::mutex mu_;  // guards everything below
  std::map<PeerId, std::deque<std::chrono::steady_clock::time_point>> byPeer_;
  std::deque<std::chrono::steady_clock::time_point> all_;
  std::set<PeerId> inFlight_;  // peers with a dial-back running
  bool stopped_ = false;
};

}  // namespace p2p::autonat
