#include "core/presence/presence.hpp"

#include <algorithm>

#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/wire/protocols.hpp"

namespace core {
namespace {

// Bounds one whole exchange, so a slow device delays neither the others nor the next cycle.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
// Bounds the handler's read of the incoming heartbeat and the write of the answer.
constexpr auto kHandlerTimeout = std::chrono::seconds(10);

}  // namespace

Presence::Presence(Links& links, std::mutex& mu, DeviceTable& devices, const TimeSource& clock,
                   p2p::PeerId self)
    : links_(links), mu_(mu), devices_(devices), clock_(clock), self_(std::move(self)) {}

std::vector<std::string> Presence::ownCaps() { return {std::string(kCapClipReceipt)}; }

void Presence::exchange(const Context& parent, const p2p::PeerId& peer, const Heartbeat& mine) {
  auto [ctx, cancel] = parent.withTimeout(kExchangeTimeout);
  auto sctx = links_.limitedStreamCtx(ctx, peer, trafficClass::kPresence, 0);
  if (!sctx) {
    cancel();
    return;
  }
  auto s = links_.openStream(*sctx, peer, kProtoHeartbeat);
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
    noteAwaitingConfirm(peer);
  } else {
    clearAwaitingConfirm(peer);
    record(peer, *answer);
  }
  stream.close();
  cancel();
}

void Presence::sendHeartbeats(const Context& ctx) {
  std::vector<p2p::PeerId> pinned;
  {
    std::lock_guard lock(mu_);
    pinned = devices_.pinnedPeers();
  }
  // The host is asked after the node lock is released (the host has its own lock).
  std::vector<p2p::PeerId> peers;
  for (const auto& p : pinned) {
    if (links_.connectedness(p) != p2p::Connectedness::kNotConnected) peers.push_back(p);
  }
  if (peers.empty()) return;
  const Heartbeat mine = own();
  for (const auto& peer : peers) {
    // A refused spawn means the node is closing; the cycle simply ends.
    links_.spawn([this, ctx, peer, mine] { exchange(ctx, peer, mine); });
  }
}

void Presence::handle(PeerStream& s) {
  const p2p::PeerId peer = s.remotePeer();
  s.io().setDeadline(std::chrono::steady_clock::now() + kHandlerTimeout);
  bool pinned;
  {
    std::lock_guard lock(mu_);
    pinned = devices_.pinned(peer);
  }
  if (pinned) {
    auto hb = readHeartbeat(s.io());
    if (!hb) {
      s.close();
      return;
    }
    record(peer, *hb);
    (void)writeHeartbeat(s.io(), own());
    s.close();
    return;
  }
  if (links_.holdsPairingOf(peer)) {
    if (readHeartbeat(s.io())) (void)writeHeartbeat(s.io(), heldPairingHeartbeat());
    s.close();
    return;
  }
  s.close();
}

void Presence::record(const p2p::PeerId& peer, const Heartbeat& hb) {
  bool capsStored = false;
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = devices_.at(peer);
    r.peerPaused = hb.paused;
    r.lastBeat = clock_.wallNow();
    if (!hb.version.empty()) r.version = hb.version;
    if (!hb.product.empty()) r.product = hb.product;
    if (!hb.caps.empty() && r.caps != hb.caps) {
      r.caps = hb.caps;
      capsStored = true;
    }
  }
  // A changed version or product alone waits for the next rewrite of the file.
  if (capsStored) links_.persistMeta();
}

Heartbeat Presence::own() const {
  Heartbeat hb = links_.ownState();
  hb.caps = ownCaps();
  return hb;
}

void Presence::noteAwaitingConfirm(const p2p::PeerId& peer) {
  {
    std::lock_guard lock(mu_);
    devices_.at(peer).awaiting = clock_.wallNow();
  }
  ilog("pair: initiator self=%s peer=%s → reached, but it hasn't confirmed the Tunnel Code yet",
       logPeer(self_), logPeer(peer));
}

void Presence::clearAwaitingConfirm(const p2p::PeerId& peer) {
  std::lock_guard lock(mu_);
  if (DeviceRecord* r = devices_.find(peer)) r->awaiting.reset();
}

bool Presence::awaitingConfirm(const p2p::PeerId& peer) const {
  std::optional<std::chrono::system_clock::time_point> awaitingAt, lastBeat;
  {
    std::lock_guard lock(mu_);
    if (const DeviceRecord* r = devices_.find(peer)) {
      awaitingAt = r->awaiting;
      lastBeat = r->lastBeat;
    }
  }
  return awaitingConfirmAt(awaitingAt, lastBeat, clock_.wallNow());
}

bool Presence::peerHasCap(const p2p::PeerId& peer, std::string_view cap) const {
  std::lock_guard lock(mu_);
  const DeviceRecord* r = devices_.find(peer);
  return r != nullptr && std::find(r->caps.begin(), r->caps.end(), cap) != r->caps.end();
}

}  // namespace core
