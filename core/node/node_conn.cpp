// The node's connect and dial operations and its queries about a device's connections.
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {
namespace {

// Bounds a blocking host call by the context; a context without a deadline still gets one
// so that no caller can hang forever on a dead peer.
constexpr auto kDefaultOpTimeout = std::chrono::seconds(60);

Clock::duration opTimeout(const Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return kDefaultOpTimeout;
  // A deadline already in the past gives zero, not a negative wait: 5 s ahead yields 5 s, 3 s ago
  // yields 0.
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

}  // namespace

p2p::Status Node::Connect(const Context& ctx, const PeerId& peer, std::vector<Multiaddr> addrs) {
  // Lifts the peer's reconnect suppression before the context is looked at, so even a call that
  // then fails on an ended context has cleared the flag. Dial leaves the flag alone.
  allowReconnect(peer);
  if (ctx.done()) return p2p::fail(ctx.err());
  p2p::DialOptions opts;
  if (ctx.forceDirect()) {
    opts.forceDirect = true;
    opts.reason = *ctx.forceDirect();
  }
  return host_->connectSync(peer, std::move(addrs), opts, opTimeout(ctx));
}

p2p::Status Node::Dial(const Context& ctx, const PeerId& peer, std::vector<Multiaddr> addrs) {
  // This test comes before the context check, so a blocked peer gets kPermissionDenied even when
  // the context has ended as well.
  if (dialBlocked(peer)) {
    return p2p::fail(p2p::ErrorKind::kPermissionDenied,
                     formatf("gater disallows connection to peer %s: the user disconnected or "
                             "forgot this device",
                             shortPeer(peer)));
  }
  if (ctx.done()) return p2p::fail(ctx.err());
  p2p::DialOptions opts;
  if (ctx.forceDirect()) {
    opts.forceDirect = true;
    opts.reason = *ctx.forceDirect();
  }
  return host_->connectSync(peer, std::move(addrs), opts, opTimeout(ctx));
}

void Node::SetOnConnectionChange(ConnectionChangeFn fn) {
  if (!fn) return;
  // Both callbacks below share this one function object, so whatever state it captures is common
  // to them. The pointer keeps it alive for as long as either callback exists.
  auto shared = std::make_shared<ConnectionChangeFn>(std::move(fn));
  // Each call adds a further notifiee and nothing here removes an earlier one, so calling twice
  // leaves both functions registered.
  host_->addNotifiee(p2p::Notifiee{[shared](const p2p::ConnectionInfo&) { (*shared)(); },
                                   [shared](const p2p::ConnectionInfo&) { (*shared)(); }});
}

std::vector<p2p::ConnectionInfo> Node::liveConns(const PeerId& peer) const {
  // The core:: prefix is needed: inside the member, the bare name would find the member itself and
  // hide the free function. The same holds for hasUsableConn below.
  return core::liveConns(host_->connectionsToPeer(peer));
}

bool Node::hasUsableConn(const PeerId& peer) const {
  return core::hasUsableConn(host_->connectionsToPeer(peer));
}

ConnDetails Node::connDetail(const PeerId& peer) const { return connDetailOf(liveConns(peer)); }

p2p::Result<std::unique_ptr<PeerStream>> Node::openStream(const Context& ctx, const PeerId& peer,
                                                          std::string_view protocol) {
  if (ctx.done()) return p2p::fail(ctx.err());
  p2p::StreamOptions opts;
  if (ctx.allowLimited()) {
    opts.allowLimited = true;
    opts.reason = *ctx.allowLimited();
  }
  auto s = host_->newStreamSync(peer, {std::string(protocol)}, opts, opTimeout(ctx));
  if (!s) return p2p::fail(s.error());
  auto ps = std::make_unique<PeerStream>(std::move(*s));
  // Opening is bounded by opTimeout even without a deadline, by 60 s, but the opened stream gets a
  // deadline only if the context has one.
  if (auto d = ctx.deadline()) ps->io().setDeadline(*d);
  return ps;
}

p2p::Status Node::closePeerBecause(const PeerId& peer, const std::string& reason) {
  // Connections are marked before closePeer, so the reason is already recorded under each id when
  // the close takes effect.
  for (const auto& c : host_->connectionsToPeer(peer)) recon_.markLocalClose(c.id, reason);
  host_->closePeer(peer);
  return {};
}

void Node::allowReconnect(const PeerId& peer) {
  std::lock_guard lock(mu_);
  // A peer without a device record is left as it is; no record is created for it.
  if (DeviceRecord* r = devices_.find(peer)) r->noReconnect = false;
}

bool Node::reconnectSuppressed(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return devices_.reconnectSuppressed(peer);
}

}  // namespace core
