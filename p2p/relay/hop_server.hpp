// The relay side of circuit relay v2: serves /libp2p/circuit/relay/0.2.0/hop on a host.
// RESERVE gives the asking peer a reservation (with a voucher signed by this host) for
// `reservationTtl`; CONNECT from another peer to a peer holding one opens a stop stream to
// it and, once it accepts, moves bytes between the two streams until either side ends, the
// circuit's time is up or a direction has carried its data limit (the circuit is then reset).
// A reservation ends when it expires or when its peer disconnects.
//
// Threading: the handler runs on the host's network thread; counts may be read anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/host/host.hpp"
#include "p2p/proto/circuit_msg.hpp"

namespace p2p::circuit {

struct HopConfig {
  size_t maxReservations = 128;
  std::chrono::seconds reservationTtl{3600};
  // Per circuit; 0 in a field means no limit there, and a circuit with neither is unlimited.
  uint32_t durationSeconds = 120;
  uint64_t dataBytes = 1 << 17;  // per direction
  size_t maxCircuits = 64;
  size_t maxCircuitsPerPeer = 4;
};

class HopServer : public std::enable_shared_from_this<HopServer> {
 public:
  static std::shared_ptr<HopServer> start(std::shared_ptr<Host> host, HopConfig config);
  // Stops taking requests; circuits already running go on until they end.
  void stop();

  size_t reservations() const;
  size_t circuits() const;

 private:
  HopServer(std::shared_ptr<Host> host, HopConfig config);
  Task<void> serve(StreamPtr s);
  Task<void> reserve(StreamPtr s);
  Task<void> connect(StreamPtr s, PeerInfo target);
  Task<void> splice(StreamPtr a, StreamPtr b);
  std::optional<Limit> limit() const;
  bool hasReservation(const PeerId& peer);

  std::weak_ptr<Host> host_;
  HopConfig config_;
  mutable std::mutex mu_;                                                 // guards everything below
  std::map<PeerId, std::chrono::steady_clock::time_point> reservations_;  // peer -> expiry
  std::map<PeerId, size_t> circuitsBySource_;
  size_t circuits_ = 0;
  bool stopped_ = false;
};

}  // namespace p2p::circuit
