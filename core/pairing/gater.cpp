#include "core/pairing/gater.hpp"

#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

// Both classes live in namespace core (not an anonymous one) because the node names them
// as friends: they read the registry tables directly, under the node lock, so that every
// decision sees one consistent state.

class NodeGater final : public p2p::ConnectionGater {
 public:
  explicit NodeGater(Node& node) : node_(node) {}

  bool interceptPeerDial(const PeerId& peer) override {
    bool pinned, blocked;
    {
      std::lock_guard lock(node_.mu_);
      pinned = node_.pinned_.count(peer) > 0;
      blocked = blockedLocked(peer);
    }
    dlog("gater: dial-peer %s pinned=%v suppressed=%v → %s", shortPeer(peer), pinned, blocked,
         blocked ? "REJECT" : "ALLOW");
    return !blocked;
  }

  bool interceptAddrDial(const PeerId& peer, const Multiaddr&) override {
    std::lock_guard lock(node_.mu_);
    return !blockedLocked(peer);
  }

  bool interceptAccept(const Multiaddr&, const Multiaddr&) override { return true; }

  bool interceptSecured(p2p::Direction dir, const PeerId& peer, const Multiaddr&,
                        const Multiaddr&) override {
    bool pinned, open, suppressed;
    {
      std::lock_guard lock(node_.mu_);
      pinned = node_.pinned_.count(peer) > 0;
      open = node_.pairingOpen_;
      // A pairing dial from this side may reach a device the user forgot: pairing again is
      // how the user takes it back.
      suppressed = node_.noReconnect_.count(peer) > 0 &&
                   !(dir == p2p::Direction::kOutbound && pairDiallingLocked(peer));
    }
    const char* reason = "ok";
    if (suppressed) {
      reason = "disconnected";
    } else if (dir == p2p::Direction::kInbound && !pinned && !open) {
      reason = "inbound-unpinned";
    }
    const bool allow = std::string_view(reason) == "ok";
    dlog("gater: secured dir=%s peer=%s pinned=%v pairingOpen=%v suppressed=%v → %s (%s)",
         directionText(dir), shortPeer(peer), pinned, open, suppressed,
         allow ? "ALLOW" : "REJECT", reason);
    return allow;
  }

  bool interceptUpgraded(const p2p::ConnectionInfo&) override { return true; }

 private:
  static const char* directionText(p2p::Direction dir) {
    switch (dir) {
      case p2p::Direction::kInbound:
        return "inbound";
      case p2p::Direction::kOutbound:
        return "outbound";
      default:
        return "unknown";
    }
  }

  // Both with the node lock held.
  bool pairDiallingLocked(const PeerId& peer) const {
    auto it = node_.pairDial_.find(peer);
    return it != node_.pairDial_.end() && it->second > 0;
  }
  bool blockedLocked(const PeerId& peer) const {
    return node_.noReconnect_.count(peer) > 0 && !pairDiallingLocked(peer);
  }

  Node& node_;
};

// The protection notifiee. Runs on the host's network thread, which delivers connection
// events one at a time and without holding the host's table lock, so asking the host for
// the peer's remaining connections here cannot deadlock and sees every earlier event.
class NodeNotifiees {
 public:
  static void connected(Node& node, const p2p::ConnectionInfo& c) {
    if (node.isPinned(c.peer)) node.host().connManager().protect(c.peer, kPinnedTag);
  }

  static void disconnected(Node& node, const p2p::ConnectionInfo& c) {
    // The tag is dropped even for a device no longer paired: it protected a connection
    // that is gone.
    if (node.host().connectionsToPeer(c.peer).empty()) {
      node.host().connManager().unprotect(c.peer, kPinnedTag);
    }
  }
};

std::shared_ptr<p2p::ConnectionGater> makeNodeGater(Node& node) {
  return std::make_shared<NodeGater>(node);
}

p2p::Notifiee makeProtectNotifiee(Node& node) {
  return p2p::Notifiee{
      [&node](const p2p::ConnectionInfo& c) { NodeNotifiees::connected(node, c); },
      [&node](const p2p::ConnectionInfo& c) { NodeNotifiees::disconnected(node, c); }};
}

}  // namespace core
