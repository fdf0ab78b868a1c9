// Keeping paired devices connected: mDNS sightings, the reconnect loop and its attempts.

#include "core/node/node.hpp"

namespace core {

void Node::HandlePeerFound(const PeerId& peer, std::vector<Multiaddr> addrs) {
  if (peer == self_ || addrs.empty()) return;
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = devices_.at(peer);
    r.sighting = AddrInfo{peer, addrs};
    r.lanFails = 0;
  }
  host_->peerStore().addAddrs(peer, addrs, p2p::PeerStore::kTempAddrTtl);
}

}  // namespace core
