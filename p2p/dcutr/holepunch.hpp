// Direct connection upgrade through relay (/libp2p/dcutr) over TCP. When a limited (relayed)
// connection comes in, this side (the one that was dialled through the relay) opens a dcutr
// stream on it and sends CONNECT with its public addresses; the other side answers with its
// own; this side measures the round trip, sends SYNC, waits half of it and dials, while the
// other side dials as soon as SYNC arrives. Both dial from their TCP listen port, so the SYNs
// cross in the NATs and make a simultaneous open. The side that answered is the client of
// the handshakes on the new connection, the side that started is the server. Up to
// kMaxAttempts rounds, all on the first round's stream; the relayed connection is left to
// its owner to close.
//
// Peer input is bounded: one message of at most kMaxMessageSize bytes per read, at most
// kMaxAddrs addresses kept, and only TCP addresses with a public IP (and no other peer's
// /p2p id) are dialled, at most a few per round.
//
// Threading: everything runs on the host's network thread; the tracer is called there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host/host.hpp"

namespace p2p::dcutr {

inline constexpr int kMaxAttempts = 3;
inline constexpr size_t kMaxDialAddrs = 4;

struct Event {
  enum class Kind { kStart, kAttempt, kDirectDial, kEnd, kProtocolError };
  Kind kind = Kind::kStart;
  PeerId peer;
  std::vector<Multiaddr> addrs;         // kStart: the remote's addresses
  std::chrono::nanoseconds rtt{0};      // kStart
  std::chrono::nanoseconds elapsed{0};  // kDirectDial, kEnd
  bool ok = false;                      // kDirectDial, kEnd
  std::string error;                    // kDirectDial, kEnd, kProtocolError
  int attempt = 0;                      // kAttempt
};
using Tracer = std::function<void(const Event&)>;

// Whether `addr` may be dialled for a punch to `peer`: ip4 or ip6 with a public address,
// tcp with a nonzero port, then nothing or /p2p/<peer>.
bool punchable(const Multiaddr& addr, const PeerId& peer);

class HolePunchService : public std::enable_shared_from_this<HolePunchService> {
 public:
  static std::shared_ptr<HolePunchService> create(std::shared_ptr<Host> host, Tracer tracer);

  // The addresses we tell the other side: identify's observed addresses with a public IP,
  // on our TCP listen port (the port punches are dialled from), and public listen addresses.
  std::vector<Multiaddr> ownAddrs() const;

  // Runs the upgrade with `peer` over the limited connection to it. Network thread.
  Task<Status> upgrade(PeerId peer);

 private:
  HolePunchService(std::shared_ptr<Host> host, Tracer tracer);
  void install();
  Task<void> serve(StreamPtr s);
  // One round on `stream`, which it opens when empty; `dialled` tells whether the round
  // came as far as its dial (the stream is then fit for another round).
  Task<Status> attempt(const PeerId& peer, StreamPtr& stream, bool& dialled);
  void trace(Event e) const;

  std::weak_ptr<Host> host_;
  Tracer tracer_;
};

}  // namespace p2p::dcutr
