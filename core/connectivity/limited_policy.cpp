// The limited-link traffic policy applied to the node's devices: the decision of
// limitedlink.hpp fed with the device's live connections, with the muted log lines.
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

// Falls back to the short peer id for a device without a name, so refusal sentences still say
// which device is meant.
std::string Node::deviceLabel(const PeerId& peer) const {
  std::string name = nameOf(peer);
  return name.empty() ? shortPeer(peer) : name;
}

// Decides from the device's current live connections and has three outcomes: an error when
// refused, the caller's context unchanged when no permission is needed, or a derived context that
// allows limited links and carries the decision's reason.
p2p::Result<Context> Node::limitedStreamCtx(const Context& ctx, const PeerId& peer,
                                            trafficClass cls, int64_t size) {
  const auto conns = liveConns(peer);
  const LimitedDecision d = decideLimited(linkModeOf(conns), cls, size);
  if (!d.allowed) {
    std::string sentence = limitedRefusalSentence(cls, deviceLabel(peer));
    // Throttling mutes only the log line; the error is returned on every refusal. The key joins
    // class and peer, so one device's refusals do not silence another's.
    if (throttle(limitedRefusalKey(cls, peer.toBase58()), kLimitedRefusalMute)) {
      ilog("%s", limitedRefusalLine(logPeer(peer), cls, size, sentence));
    }
    return p2p::fail(makeLimitedError(std::move(sentence)));
  }
  if (!d.needsPermission) return ctx;
  if (throttle(limitedCarryKey(cls, peer.toBase58()), kLimitedCarryMute)) {
    ilog("%s", limitedCarryLine(logPeer(peer), cls));
  }
  return ctx.withAllowLimited(d.reason);
}

// The same decision for callers that need no context. A decision that needs permission counts as
// success here, and no carry line is logged.
p2p::Status Node::refuseOnLimitedLink(const PeerId& peer, trafficClass cls, int64_t size) {
  const auto conns = liveConns(peer);
  const LimitedDecision d = decideLimited(linkModeOf(conns), cls, size);
  if (d.allowed) return {};
  std::string sentence = limitedRefusalSentence(cls, deviceLabel(peer));
  if (throttle(limitedRefusalKey(cls, peer.toBase58()), kLimitedRefusalMute)) {
    ilog("%s", limitedRefusalLine(logPeer(peer), cls, size, sentence));
  }
  return p2p::fail(makeLimitedError(std::move(sentence)));
}

// Returns true when the request must be refused. It looks at the connection passed in, not at the
// device's other links, so a direct link elsewhere does not change the answer.
bool Node::refuseInboundOnLimited(const PeerId& peer, const p2p::ConnectionInfo& conn,
                                  trafficClass cls) {
  if (!conn.limited || !refusesInboundOnLimited(cls)) return false;
  if (throttle(limitedServeKey(cls, peer.toBase58()), kLimitedServeMute)) {
    ilog("%s", limitedInboundRefusalLine(logPeer(peer), cls));
  }
  return true;
}

}  // namespace core
