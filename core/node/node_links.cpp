/*
 * Carries requests from the clipboard, offer and presence parts to the node. Plain calls hand
 * arguments and results through unchanged, so the rules behind them live in the node. Admitting an
 * incoming item and reading the node's own state take the node lock here, and a spawned task first
 * checks the node's background context.
 */
#include "core/node/node_links.hpp"

#include "core/clip/clip_rules.hpp"
#include "core/node/node.hpp"

namespace core {

Context NodeLinks::background() const { return node_.bg_; }

bool NodeLinks::paired(const PeerId& peer) const { return node_.isPinned(peer); }

bool NodeLinks::pausedFor(const PeerId& peer) const { return node_.pausedFor(peer); }

p2p::Connectedness NodeLinks::connectedness(const PeerId& peer) const {
  return node_.host_->connectedness(peer);
}

p2p::Result<Context> NodeLinks::limitedStreamCtx(const Context& ctx, const PeerId& peer,
                                                 trafficClass cls, int64_t size) {
  return node_.limitedStreamCtx(ctx, peer, cls, size);
}

p2p::Result<std::unique_ptr<PeerStream>> NodeLinks::openStream(const Context& ctx,
                                                               const PeerId& peer,
                                                               std::string_view protocol) {
  return node_.openStream(ctx, peer, protocol);
}

bool NodeLinks::peerHasCap(const PeerId& peer, std::string_view cap) const {
  // Goes through the node's presence_, so it may be called only once that part exists, which is
  // later than this adapter.
  return node_.presence_->peerHasCap(peer, cap);
}

bool NodeLinks::admitItemFrom(const PeerId& peer) {
  // The lock is held across the whole admission, so two items arriving together from one peer are
  // judged one after the other against the same clipTimes.
  std::lock_guard lock(node_.mu_);
  return admitClip(node_.devices_.at(peer).clipTimes, node_.clock_->now());
}

bool NodeLinks::throttle(std::string_view key, Duration window) {
  return node_.throttle(key, window);
}

void NodeLinks::progress(const TransferProgress& ev) { node_.emitProgress(ev); }

p2p::Result<OfferInfo> NodeLinks::offerFile(const std::string& path) {
  return node_.OfferFile(path);
}

p2p::Status NodeLinks::refuseOnLimitedLink(const PeerId& peer, trafficClass cls, int64_t size) {
  return node_.refuseOnLimitedLink(peer, cls, size);
}

bool NodeLinks::refuseInboundOnLimited(const PeerId& peer, const p2p::ConnectionInfo& conn,
                                       trafficClass cls) {
  return node_.refuseInboundOnLimited(peer, conn, cls);
}

void NodeLinks::spawn(std::function<void()> task) {
  // The context is copied into the task and tested when the task starts, not when it is queued. A
  // task already running has to watch for closing by itself, and the caller is not told whether
  // its task ran.
  node_.tasks_.spawn([bg = node_.bg_, task = std::move(task)] {
    if (bg.done()) return;  // the node is closing
    task();
  });
}

Heartbeat NodeLinks::ownState() const {
  Heartbeat hb;
  // One lock covers all three reads, so the paused flag, version and product in a heartbeat belong
  // to the same moment.
  std::lock_guard lock(node_.mu_);
  hb.paused = node_.paused_;
  hb.version = node_.version_;
  hb.product = node_.product_;
  return hb;
}

bool NodeLinks::holdsPairingOf(const PeerId& peer) const { return node_.isPendingConfirm(peer); }

void NodeLinks::persistMeta() { node_.persistMeta(); }

}  // namespace core
