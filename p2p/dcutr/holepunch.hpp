// Direct connection upgrade through relay (/libp2p/dcutr) over TCP and QUIC. When a limited
// (relayed) connection comes in, this side (the one that was dialled through the relay) opens
// a dcutr stream on it and sends CONNECT with its public addresses; the other side answers
// with its own; this side measures the round trip, sends SYNC and waits half of it, while the
// other side acts as soon as SYNC arrives. Then, for every address of the other side:
//   - TCP: both dial from their TCP listen port, so the SYNs cross in the NATs and make a
//     simultaneous open. The side that answered is the client of the handshakes on the new
//     connection, the side that started is the server.
//   - QUIC: the side that answered dials as QUIC client from its QUIC listen socket; the side
//     that started sends random datagrams from its own listen socket to the other's address
//     (dcutr: repeatedly, 10 to 200 ms apart), which opens its NAT for the client's packets,
//     and accepts the connection on its listener.
// A transport is punched only when both sides offered addresses of it. The side that
// answered keeps the first direct connection and cancels its other attempts; the side that
// started keeps what comes up (the other side closes what it does not keep). Up to
// kMaxAttempts rounds, all on the first round's stream; the relayed connection is left to its
// owner to close.
//
// Peer input is bounded: one message of at most kMaxMessageSize bytes per read, at most
// kMaxAddrs addresses kept, and only TCP and QUIC v1 addresses with a public IP (and no
// other peer's /p2p id) are used, at most a few of each transport per round.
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
// Per transport and round.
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
  std::string transport;                // kDirectDial, kEnd when ok: "tcp" or "quic"
  int attempt = 0;                      // kAttempt
};
using Tracer = std::function<void(const Event&)>;

// Whether `addr` may be dialled for a punch to `peer`: ip4 or ip6 with a public address,
// tcp or udp/…/quic-v1 with a nonzero port, then nothing or /p2p/<peer>.
bool punchable(const Multiaddr& addr, const PeerId& peer);

// "tcp" or "quic" for a direct address of either transport, "" for anything else.
std::string transportName(const Multiaddr& addr);

class HolePunchService : public std::enable_shared_from_this<HolePunchService> {
 public:
  static std::shared_ptr<HolePunchService> create(std::shared_ptr<Host> host, Tracer tracer);

  // The addresses we tell the other side: identify's observed addresses with a public IP,
  // on our TCP listen port (the port punches are dialled from) and on our QUIC listen port
  // (the socket QUIC punches use), and public listen addresses.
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
