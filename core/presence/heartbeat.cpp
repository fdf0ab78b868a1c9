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
    pinned = devices_.pinnedPeers();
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
    DeviceRecord& r = devices_.at(peer);
    r.peerPaused = hb.paused;
    r.lastBeat = clock_->wallNow();
    if (!hb.version.empty()) r.version = hb.version;
    if (!hb.product.empty()) r.product = hb.product;
    if (!hb.caps.empty() && r.caps != hb.caps) {
      r.caps = hb.caps;
      capsStored = true;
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
    devices_.at(peer).awaiting = clock_->wallNow();
  }
  ilog("pair: initiator self=%s peer=%s → reached, but it hasn't confirmed the Tunnel Code yet",
       logPeer(self_), logPeer(peer));
}

void Node::clearAwaitingConfirm(const PeerId& peer) {
  std::lock_guard lock(mu_);
  if (DeviceRecord* r = devices_.find(peer)) r->awaiting.reset();
}

bool Node::AwaitingConfirm(const PeerId& peer) const {
  std::optional<SysClock::time_point> awaitingAt, lastBeat;
  {
    std::lock_guard lock(mu_);
    if (const DeviceRecord* r = devices_.find(peer)) {
      awaitingAt = r->awaiting;
      lastBeat = r->lastBeat;
    }
  }
  return awaitingConfirmAt(awaitingAt, lastBeat, clock_->wallNow());
}

bool Node::peerHasCap(const PeerId& peer, std::string_view cap) const {
  std::lock_guard lock(mu_);
  const DeviceRecord* r = devices_.find(peer);
  return r != nullptr && std::find(r->caps.begin(), r->caps.end(), cap) != r->caps.end();
}

}  // namespace core
