// Resource limits: how many connections, file descriptors and streams the host may hold,
// globally and per peer. Every connection and stream holds a reservation for its life;
// releasing is automatic when the reservation is destroyed.
//
// Thread-safe. A refused reservation is an error of kind kResourceLimit whose message
// contains "resource limit exceeded".
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/base/error.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/connection_info.hpp"

namespace p2p {

struct ResourceLimits {
  // Per peer.
  size_t peerConns = 32;
  size_t peerConnsInbound = 16;
  size_t peerConnsOutbound = 32;
  size_t peerFds = 24;
  size_t peerStreams = 2048;
  // Whole host.
  size_t conns = 512;
  size_t connsInbound = 256;
  size_t connsOutbound = 512;
  size_t fds = 900;
  size_t streams = 16384;
  // Inbound connections still in their handshake (no peer known yet), in all and from one
  // source (an IPv4 address or an IPv6 /64), so that connections which never finish their
  // handshake, from one place, cannot keep everyone else out. The host's own dials are
  // not counted here: it does not flood itself.
  size_t transientConns = 128;
  size_t transientPerSource = 8;
  // Inbound connections of peers the host has not been told to trust, once their handshake
  // is done, in all and from one source. Together with the handshake slots this keeps
  // connsInbound - transientConns - untrustedConnsInbound inbound connections (64 by
  // default) that only trusted peers can take, however many strangers connect.
  size_t untrustedConnsInbound = 64;
  size_t untrustedPerSource = 8;
  // Streams of one untrusted peer at a time, in either direction.
  size_t untrustedPeerStreams = 8;
};

class ResourceManager;

// The key the per-source handshake limit counts by: the IPv4 address, or the first 64 bits
// of the IPv6 address (one host usually owns a whole /64); empty for other addresses.
std::string sourceKey(const Multiaddr& remote);

// A reservation for one connection. It starts "transient" (before the peer is known) and
// is attached to a peer after the security handshake.
class ConnReservation {
 public:
  ~ConnReservation();
  ConnReservation(const ConnReservation&) = delete;
  ConnReservation& operator=(const ConnReservation&) = delete;

  // Attaches the authenticated peer. An untrusted peer's inbound connection takes a place in
  // the untrusted share, a trusted one does not.
  Status setPeer(const PeerId& peer, bool trusted = true);
  // Moves an inbound connection out of the untrusted share (its peer became trusted).
  void trust();
  bool untrusted() const { return untrusted_; }
  const std::string& source() const { return source_; }

 private:
  friend class ResourceManager;
  ConnReservation(std::shared_ptr<ResourceManager> mgr, Direction dir, bool fd, std::string source)
      : mgr_(std::move(mgr)), dir_(dir), fd_(fd), source_(std::move(source)) {}
  bool transient() const { return dir_ == Direction::kInbound && !peer_.valid(); }
  std::shared_ptr<ResourceManager> mgr_;
  Direction dir_;
  bool fd_;
  std::string source_;  // inbound: where the connection comes from
  PeerId peer_;
  bool untrusted_ = false;  // counted in the untrusted share
};

class StreamReservation {
 public:
  ~StreamReservation();
  StreamReservation(const StreamReservation&) = delete;
  StreamReservation& operator=(const StreamReservation&) = delete;

 private:
  friend class ResourceManager;
  StreamReservation(std::shared_ptr<ResourceManager> mgr, PeerId peer)
      : mgr_(std::move(mgr)), peer_(std::move(peer)) {}
  std::shared_ptr<ResourceManager> mgr_;
  PeerId peer_;
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  static std::shared_ptr<ResourceManager> create(ResourceLimits limits = {});

  // `source`: for an inbound connection, the key of where it comes from (sourceKey).
  Result<std::unique_ptr<ConnReservation>> openConnection(Direction dir, bool usesFd,
                                                          std::string source = {});
  Result<std::unique_ptr<StreamReservation>> openStream(const PeerId& peer, bool trusted = true);

  // Whether an untrusted inbound connection from `source` would find room now.
  enum class Share { kRoom, kSourceFull, kFull };
  Share untrustedShare(const std::string& source) const;
  // The same for a new inbound connection's handshake slot.
  Share handshakeShare(const std::string& source) const;

  struct Usage {
    size_t conns = 0, inbound = 0, outbound = 0, fds = 0, streams = 0, transient = 0, untrusted = 0;
  };
  Usage total() const;
  Usage peer(const PeerId& peer) const;

 private:
  friend class ConnReservation;
  friend class StreamReservation;
  explicit ResourceManager(ResourceLimits limits) : limits_(limits) {}
  void releaseConn(ConnReservation& r);
  void trust(ConnReservation& r);
  void releaseStream(const PeerId& peer);
  Status attachPeer(const ConnReservation& r, const PeerId& peer, bool untrusted);
  void endTransientLocked(const ConnReservation& r);
  void endUntrustedLocked(ConnReservation& r);
  Share untrustedShareLocked(const std::string& source) const;
  // One rule for both shares: full in all, full for this source, or room.
  static Share shareOf(size_t total, size_t totalLimit,
                       const std::unordered_map<std::string, size_t>& bySource,
                       size_t perSourceLimit, const std::string& source);

  ResourceLimits limits_;
  mutable std::mutex mu_;
  Usage total_;
  std::unordered_map<PeerId, Usage> peers_;
  std::unordered_map<std::string, size_t> transientBySource_;
  std::unordered_map<std::string, size_t> untrustedBySource_;
};

}  // namespace p2p
