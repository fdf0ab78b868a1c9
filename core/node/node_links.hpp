// The node as its parts see it: one adapter that implements the narrow interface of each
// part the node owns (ClipboardExchange::Links, OfferExchange::Links, Presence::Links) by calling the node. It holds no state
// of its own; what it reads of the device records it reads under the node lock.
//
// Lifetime: owned by the node, created before the parts that use it and destroyed after
// them.
#pragma once

#include "core/clip/clipboard_exchange.hpp"
#include "core/presence/presence.hpp"
#include "core/xfer/offer_exchange.hpp"

namespace core {

class Node;

class NodeLinks final : public ClipboardExchange::Links,
                        public OfferExchange::Links,
                        public Presence::Links {
 public:
  explicit NodeLinks(Node& node) : node_(node) {}

  Context background() const override;
  bool paired(const p2p::PeerId& peer) const override;
  bool pausedFor(const p2p::PeerId& peer) const override;
  p2p::Connectedness connectedness(const p2p::PeerId& peer) const override;
  p2p::Result<Context> limitedStreamCtx(const Context& ctx, const p2p::PeerId& peer,
                                        trafficClass cls, int64_t size) override;
  p2p::Result<std::unique_ptr<PeerStream>> openStream(const Context& ctx, const p2p::PeerId& peer,
                                                      std::string_view protocol) override;
  bool peerHasCap(const p2p::PeerId& peer, std::string_view cap) const override;
  bool admitItemFrom(const p2p::PeerId& peer) override;
  bool throttle(std::string_view key, Duration window) override;
  void progress(const TransferProgress& ev) override;
  p2p::Result<OfferInfo> offerFile(const std::string& path) override;
  p2p::Status refuseOnLimitedLink(const p2p::PeerId& peer, trafficClass cls,
                                  int64_t size) override;
  bool refuseInboundOnLimited(const p2p::PeerId& peer, const p2p::ConnectionInfo& conn,
                              trafficClass cls) override;
  void spawn(std::function<void()> task) override;
  Heartbeat ownState() const override;
  bool holdsPairingOf(const p2p::PeerId& peer) const override;
  void persistMeta() override;

 private:
  Node& node_;
};

}  // namespace core
