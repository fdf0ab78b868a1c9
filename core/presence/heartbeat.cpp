// Presence: the periodic heartbeat exchange with every connected paired device, the
// heartbeat handler, and what the node remembers of each device's last heartbeat.
#include <algorithm>

#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/presence/heartbeat_msg.hpp"

namespace core {
namespace {

// Bounds one whole exchange, so a slow device delays neither the others nor the next cycle.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
// Bounds the handler's read of the incoming heartbeat and the write of the answer.
constexpr auto kHandlerTimeout = std::chrono::seconds(10);

// One heartbeat to one device. Every failure ends the exchange silently: the next cycle
// tries again.
void exchangeHeartbeat(Node& node, const Context& parent, const PeerId& peer,
                       const Heartbeat& mine) {
  auto [ctx, cancel] = parent.withTimeout(kExchangeTimeout);
  auto sctx = node.limitedStreamCtx(ctx, peer, trafficClass::kPresence, 0);
  if (!sctx) {
    cancel();
    return;
  }
  auto s = node.openStream(*sctx, peer, kProtoHeartbeat);
  if (!s) {
    cancel();
    return;
  }
  PeerStream& stream = **s;
  if (!writeHeartbeat(stream.io(), mine)) {
    stream.reset();
    cancel();
    return;
  }
  auto answer = readHeartbeat(stream.io());
  if (!answer) {
    stream.reset();
    cancel();
    return;
  }
  if (answer->awaitingConfirm) {
    node.noteAwaitingConfirm(peer);
  } else {
    node.clearAwaitingConfirm(peer);
    node.recordHeartbeat(peer, *answer);
  }
  stream.close();
  cancel();
}

}  // namespace

void Node::SendHeartbeats(const Context& ctx) {
  std::vector<PeerId> pinned;
  {
    std::lock_guard lock(mu_);
    pinned.assign(pinned_.begin(), pinned_.end());
  }
  // The host is asked after the node lock is released (the host has its own lock).
  std::vector<PeerId> peers;
  for (const auto& p : pinned) {
    if (host_->connectedness(p) != p2p::Connectedness::kNotConnected) peers.push_back(p);
  }
  if (peers.empty()) return;
  const Heartbeat mine = myHeartbeat();
  for (const auto& peer : peers) {
    // A refused spawn means the node is closing; the cycle simply ends.
    tasks_.spawn([this, ctx, peer, mine] {
      if (bg_.done()) return;  // the node is closing
      exchangeHeartbeat(*this, ctx, peer, mine);
    });
  }
}

void Node::handleHeartbeat(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  s.io().setDeadline(Clock::now() + kHandlerTimeout);
  if (isPinned(peer)) {
    auto hb = readHeartbeat(s.io());
    if (!hb) {
      s.close();
      return;
    }
    recordHeartbeat(peer, *hb);
    (void)writeHeartbeat(s.io(), myHeartbeat());
    s.close();
    return;
  }
  if (isPendingConfirm(peer)) {
    if (readHeartbeat(s.io())) (void)writeHeartbeat(s.io(), heldPairingHeartbeat());
    s.close();
    return;
  }
  s.close();
}

void Node::recordHeartbeat(const PeerId& peer, const Heartbeat& hb) {
  bool capsStored = false;
  {
    std::lock_guard lock(mu_);
    peersPaused_[peer] = hb.paused;
    lastBeat_[peer] = clock_->wallNow();
    if (!hb.version.empty()) versions_[peer] = hb.version;
    if (!hb.product.empty()) products_[peer] = hb.product;
    if (!hb.caps.empty()) {
      auto& stored = caps_[peer];
      if (stored != hb.caps) {
        stored = hb.caps;
        capsStored = true;
      }
    }
  }
  // A changed version or product alone waits for the next rewrite of the file.
  if (capsStored) persistMeta();
}

Heartbeat Node::myHeartbeat() const {
  Heartbeat hb;
  {
    std::lock_guard lock(mu_);
    hb.paused = paused_;
    hb.version = version_;
    hb.product = product_;
  }
  hb.caps = myCaps();
  return hb;
}

void Node::noteAwaitingConfirm(const PeerId& peer) {
  {
    std::lock_guard lock(mu_);
    awaiting_[peer] = clock_->wallNow();
  }
  ilog("pair: initiator self=%s peer=%s → reached, but it hasn't confirmed the Tunnel Code yet",
       logPeer(self_), logPeer(peer));
}

void Node::clearAwaitingConfirm(const PeerId& peer) {
  std::lock_guard lock(mu_);
  // find + erase(iterator) rather than erase(key): GCC 12 reports a false
  // -Wstringop-overread in the inlined equal_range of PeerId keys.
  if (auto it = awaiting_.find(peer); it != awaiting_.end()) awaiting_.erase(it);
}

bool Node::AwaitingConfirm(const PeerId& peer) const {
  std::optional<SysClock::time_point> awaitingAt, lastBeat;
  {
    std::lock_guard lock(mu_);
    if (auto it = awaiting_.find(peer); it != awaiting_.end()) awaitingAt = it->second;
    if (auto it = lastBeat_.find(peer); it != lastBeat_.end()) lastBeat = it->second;
  }
  return awaitingConfirmAt(awaitingAt, lastBeat, clock_->wallNow());
}

bool Node::peerHasCap(const PeerId& peer, std::string_view cap) const {
  std::lock_guard lock(mu_);
  auto it = caps_.find(peer);
  if (it == caps_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), cap) != it->second.end();
}

}  // namespace core
