#include "core/pairing/gater.hpp"

#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

// Both classes live in namespace core (not an anonymous one) because the node names them
// as friends: they read the device records directly, under the node lock, so that every
// decision sees one consistent state.

class NodeGater final : public p2p::ConnectionGater {
 public:
  explicit NodeGater(Node& node) : node_(node) {}

  bool interceptPeerDial(const PeerId& peer) override {
    bool pinned, blocked;
    {
      std::lock_guard lock(node_.mu_);
      pinned = node_.devices_.pinned(peer);
      blocked = node_.devices_.dialBlocked(peer);
    }
    dlog("gater: dial-peer %s pinned=%v suppressed=%v → %s", shortPeer(peer), pinned, blocked,
         blocked ? "REJECT" : "ALLOW");
    return !blocked;
  }

  bool interceptAddrDial(const PeerId& peer, const Multiaddr&) override {
    std::lock_guard lock(node_.mu_);
    return !node_.devices_.dialBlocked(peer);
  }

  bool interceptAccept(const Multiaddr&, const Multiaddr&) override { return true; }

  bool interceptSecured(p2p::Direction dir, const PeerId& peer, const Multiaddr&,
                        const Multiaddr&) override {
    bool pinned, open, suppressed;
    {
      std::lock_guard lock(node_.mu_);
      pinned = node_.devices_.pinned(peer);
      open = node_.pairingOpen_;
      // Outbound, this is the dial rule (a pairing dial may reach a device the user
      // forgot); inbound, nothing lets a forgotten or disconnected device back in.
      if (dir == p2p::Direction::kOutbound) {
        suppressed = node_.devices_.dialBlocked(peer);
      } else {
        suppressed = node_.devices_.reconnectSuppressed(peer);
      }
    }
    const char* reason = "ok";
    if (suppressed) {
      reason = "disconnected";
    } else if (dir == p2p::Direction::kInbound && !pinned && !open) {
      reason = "inbound-unpinned";
    }
    const bool allow = std::string_view(reason) == "ok";
    dlog("gater: secured dir=%s peer=%s pinned=%v pairingOpen=%v suppressed=%v → %s (%s)",
         directionText(dir), shortPeer(peer), pinned, open, suppressed, allow ? "ALLOW" : "REJECT",
         reason);
    return allow;
  }

  bool interceptUpgraded(const p2p::ConnectionInfo&) override { return true; }

  // Paired devices are the peers the host keeps room for; everyone else can at most pair.
  bool trusted(const PeerId& peer) override {
    std::lock_guard lock(node_.mu_);
    return node_.devices_.pinned(peer);
  }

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
