/*
 * Counts connections, file descriptors and streams against fixed limits, for the whole host and
 * per peer, under one mutex. An inbound connection starts as transient in openConnection();
 * setPeer() then moves it to its peer's count and, if the peer is untrusted, into the untrusted
 * share. Outbound connections skip both of those stages. The limits are checked before the counts
 * change, so a refusal has no counts to roll back, and the reservation's destructor takes off
 * whatever it still holds.
 */
#include "p2p/host/resource_manager.hpp"

namespace p2p {
namespace {

tl::unexpected<Error> limitError(std::string_view scope, std::string_view what) {
  return fail(ErrorKind::kResourceLimit, std::string(scope) + ": cannot reserve " +
                                             std::string(what) + ": resource limit exceeded");
}

}  // namespace

std::shared_ptr<ResourceManager> ResourceManager::create(ResourceLimits limits) {
  // The reservations get their owner through shared_from_this(), so the manager must live in a
  // shared_ptr. The constructor is private, which rules out make_shared.
  return std::shared_ptr<ResourceManager>(new ResourceManager(limits));
}

std::string sourceKey(const Multiaddr& remote) {
  const auto ip = remote.firstIp();
  if (!ip) return {};
  if (!ip->v6)
    return "4/" + std::to_string(ip->bytes[0]) + "." + std::to_string(ip->bytes[1]) + "." +
           std::to_string(ip->bytes[2]) + "." + std::to_string(ip->bytes[3]);
  // The prefix keeps the two address families apart. Eight bytes become 16 hex digits, high half
  // first, so 0x0d gives "0d"; the last eight bytes are ignored, so addresses sharing the first 64
  // bits share one count.
  std::string key = "6/";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    key += kHex[ip->bytes[i] >> 4];
    key += kHex[ip->bytes[i] & 15];
  }
  return key;
}

Result<std::unique_ptr<ConnReservation>> ResourceManager::openConnection(Direction dir, bool usesFd,
                                                                         std::string source) {
  std::lock_guard lock(mu_);
  const bool inbound = dir == Direction::kInbound;
  if (total_.conns >= limits_.conns) return limitError("system", "connection");
  if (inbound && total_.inbound >= limits_.connsInbound) return limitError("system", "connection");
  if (!inbound && total_.outbound >= limits_.connsOutbound) {
    return limitError("system", "connection");
  }
  if (usesFd && total_.fds >= limits_.fds) return limitError("system", "fd");
  if (inbound) {
    if (total_.transient >= limits_.transientConns) return limitError("transient", "connection");
    // An empty source has no per-source limit but still counts towards the transient total.
    if (!source.empty() && transientBySource_[source] >= limits_.transientPerSource) {
      return limitError("transient source", "connection");
    }
  }
  ++total_.conns;
  ++(inbound ? total_.inbound : total_.outbound);
  if (usesFd) ++total_.fds;
  if (inbound) {
    ++total_.transient;
    if (!source.empty()) ++transientBySource_[source];
  }
  return std::unique_ptr<ConnReservation>(
      new ConnReservation(shared_from_this(), dir, usesFd, inbound ? std::move(source) : ""));
}

// Does nothing for outbound connections or once the peer is set, so a connection leaves the
// transient count once. The caller holds mu_.
void ResourceManager::endTransientLocked(const ConnReservation& r) {
  if (!r.transient()) return;
  --total_.transient;
  if (r.source_.empty()) return;
  auto it = transientBySource_.find(r.source_);
  if (it == transientBySource_.end()) return;
  // Dropping the entry at zero keeps the map from growing with every source ever seen.
  if (--it->second == 0) transientBySource_.erase(it);
}

ResourceManager::Share ResourceManager::shareOf(
    size_t total, size_t totalLimit, const std::unordered_map<std::string, size_t>& bySource,
    size_t perSourceLimit, const std::string& source) {
  // The overall limit is tested first, so kFull is reported even when the source is also at its
  // own limit.
  if (total >= totalLimit) return Share::kFull;
  if (source.empty()) return Share::kRoom;
  auto it = bySource.find(source);
  if (it != bySource.end() && it->second >= perSourceLimit) return Share::kSourceFull;
  return Share::kRoom;
}

ResourceManager::Share ResourceManager::untrustedShareLocked(const std::string& source) const {
  return shareOf(total_.untrusted, limits_.untrustedConnsInbound, untrustedBySource_,
                 limits_.untrustedPerSource, source);
}

// The answer holds only for the moment of the call, since the lock is released on return;
// openConnection() checks again before it counts.
ResourceManager::Share ResourceManager::handshakeShare(const std::string& source) const {
  std::lock_guard lock(mu_);
  return shareOf(total_.transient, limits_.transientConns, transientBySource_,
                 limits_.transientPerSource, source);
}

ResourceManager::Share ResourceManager::untrustedShare(const std::string& source) const {
  std::lock_guard lock(mu_);
  return untrustedShareLocked(source);
}

void ResourceManager::endUntrustedLocked(ConnReservation& r) {
  if (!r.untrusted_) return;
  // Clearing the flag makes a second call harmless: after trust(), releaseConn() does not take the
  // connection off the share again.
  r.untrusted_ = false;
  --total_.untrusted;
  if (r.source_.empty()) return;
  auto it = untrustedBySource_.find(r.source_);
  if (it == untrustedBySource_.end()) return;
  if (--it->second == 0) untrustedBySource_.erase(it);
}

// Called by setPeer() while the reservation still has no peer. The system-wide counts were taken
// in openConnection(), so only the peer's and the untrusted ones are added here.
Status ResourceManager::attachPeer(const ConnReservation& r, const PeerId& peer, bool untrusted) {
  std::lock_guard lock(mu_);
  const bool inbound = r.dir_ == Direction::kInbound;
  const bool fd = r.fd_;
  if (untrusted) {
    switch (untrustedShareLocked(r.source_)) {
      case Share::kFull:
        return limitError("untrusted", "connection");
      case Share::kSourceFull:
        return limitError("untrusted source", "connection");
      case Share::kRoom:
        break;
    }
  }
  Usage& u = peers_[peer];
  if (u.conns >= limits_.peerConns) return limitError("peer", "connection");
  if (inbound && u.inbound >= limits_.peerConnsInbound) return limitError("peer", "connection");
  if (!inbound && u.outbound >= limits_.peerConnsOutbound) return limitError("peer", "connection");
  if (fd && u.fds >= limits_.peerFds) return limitError("peer", "fd");
  if (untrusted) {
    ++total_.untrusted;
    if (!r.source_.empty()) ++untrustedBySource_[r.source_];
  }
  ++u.conns;
  ++(inbound ? u.inbound : u.outbound);
  if (fd) ++u.fds;
  // Relies on r.peer_ still being unset: transient() would otherwise be false and the handshake
  // slot would stay taken.
  endTransientLocked(r);
  return {};
}

void ResourceManager::trust(ConnReservation& r) {
  std::lock_guard lock(mu_);
  endUntrustedLocked(r);
}

void ResourceManager::releaseConn(ConnReservation& r) {
  std::lock_guard lock(mu_);
  endUntrustedLocked(r);
  const bool inbound = r.dir_ == Direction::kInbound;
  --total_.conns;
  --(inbound ? total_.inbound : total_.outbound);
  if (r.fd_) --total_.fds;
  // No peer means that the handshake never finished or setPeer() was refused, so there is no
  // per-peer count to reduce, only a transient slot if the connection was inbound.
  if (!r.peer_.valid()) {
    endTransientLocked(r);
    return;
  }
  auto it = peers_.find(r.peer_);
  if (it == peers_.end()) return;
  Usage& u = it->second;
  --u.conns;
  --(inbound ? u.inbound : u.outbound);
  if (r.fd_) --u.fds;
  // Streams are reserved separately and may outlive the connection, so the entry stays until both
  // counts are zero; releaseStream() makes the same test.
  if (u.conns == 0 && u.streams == 0) peers_.erase(it);
}

Result<std::unique_ptr<StreamReservation>> ResourceManager::openStream(const PeerId& peer,
                                                                       bool trusted) {
  std::lock_guard lock(mu_);
  if (total_.streams >= limits_.streams) return limitError("system", "stream");
  Usage& u = peers_[peer];
  // Trust selects the ceiling, but the count covers all the peer's streams. By default, a peer
  // with 20 open is refused another when `trusted` is false, as 20 is over 8, and allowed one when
  // it is true.
  if (u.streams >= (trusted ? limits_.peerStreams : limits_.untrustedPeerStreams)) {
    // The lookup above may have just inserted an empty entry, which a refusal must not leave
    // behind. `u` dangles after the erase.
    if (u.conns == 0 && u.streams == 0) peers_.erase(peer);
    return limitError("peer", "stream");
  }
  ++u.streams;
  ++total_.streams;
  return std::unique_ptr<StreamReservation>(new StreamReservation(shared_from_this(), peer));
}

void ResourceManager::releaseStream(const PeerId& peer) {
  std::lock_guard lock(mu_);
  --total_.streams;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  --it->second.streams;
  if (it->second.conns == 0 && it->second.streams == 0) peers_.erase(it);
}

ResourceManager::Usage ResourceManager::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

ResourceManager::Usage ResourceManager::peer(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? Usage{} : it->second;
}

// The reservation shares ownership of the manager, so the manager is still alive here even if
// everyone else has let go of it.
ConnReservation::~ConnReservation() { mgr_->releaseConn(*this); }

Status ConnReservation::setPeer(const PeerId& peer, bool trusted) {
  if (peer_.valid()) return fail(ErrorKind::kInternal, "connection already has a peer");
  // Trust matters only for inbound connections; an outbound one never enters the untrusted share.
  const bool untrusted = !trusted && dir_ == Direction::kInbound;
  auto st = mgr_->attachPeer(*this, peer, untrusted);
  if (st) {
    // Set only after the manager has accepted, because attachPeer() needs the reservation to look
    // transient. After a refusal nothing is recorded, and the destructor releases it as a
    // connection without a peer.
    peer_ = peer;
    untrusted_ = untrusted;
  }
  return st;
}

void ConnReservation::trust() { mgr_->trust(*this); }

StreamReservation::~StreamReservation() { mgr_->releaseStream(peer_); }

}  // namespace p2p
