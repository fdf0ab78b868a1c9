// The node's side of relays: the peer source of its relay client, the broker's relay list
// and the dropping of public relay reservations when own relays exist.
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "p2p/kad/kad_client.hpp"

namespace core {

std::vector<p2p::circuit::RelayCandidate> Node::relayCandidates(size_t wanted) {
  std::vector<p2p::circuit::RelayCandidate> out;
  const auto own = staticRelayInfos();
  if (!own.empty()) {
    for (const auto& r : own) {
      if (out.size() >= wanted) break;
      host_->peerStore().addAddrs(r.id, r.addrs, kOwnRelayAddrTtl);
      out.push_back({r.id, r.addrs});
    }
    return out;  // public relays are never offered while own relays are configured
  }
  const bool late = clock_->now() - startedAt_ >= kPublicRelayDelay;
  if (!brokerAnswered() && !late) {
    dlog("relay: public fallback deferred — waiting for the broker's relay list");
    return out;
  }
  // Public relays: at most two peers of the DHT routing table, in its order, that have
  // known addresses. Most will not serve as relays; the relay client backs off from those.
  if (!dht_) return out;
  wanted = std::min<size_t>(wanted, kMaxPublicRelays);
  for (const auto& peer : dht_->routingTablePeers()) {
    if (out.size() >= wanted) break;
    auto addrs = host_->peerStore().addrs(peer);
    if (addrs.empty()) continue;
    out.push_back({peer, std::move(addrs)});
  }
  return out;
}

void Node::applyServedRelays(const std::string& text) {
  markBrokerAnswered();
  const std::string before = relayAddrsRaw();
  if (!SetServedRelays(stateDir_, text)) return;
  // PYLON_RELAY_ADDRS outranks the served list: a new served list then changes nothing.
  if (relayAddrsRaw() == before) return;
  std::string ours;
  for (const auto& id : staticRelayIds()) {
    if (!ours.empty()) ours += ' ';
    const std::string b = id.toBase58();
    ours += b.size() > 8 ? b.substr(b.size() - 8) : b;
  }
  ilog("relay: broker served our relay(s) [%s] (was %s) — moving reservations to ours", ours,
       shortRelayList(before));
  preferOwnRelays("broker-update");
  if (relays_ && relays_->client) relays_->client->refreshNow();
}

void Node::preferOwnRelays(const std::string& trigger) {
  if (!host_ || !relays_) return;
  const auto own = staticRelayInfos();
  if (own.empty()) return;
  std::vector<Multiaddr> circuits;
  for (const auto& a : host_->addrs()) {
    if (a.isCircuit()) circuits.push_back(a);
  }
  std::string label;
  for (const auto& r : own) {
    if (!label.empty()) label += ' ';
    const std::string b = r.id.toBase58();
    label += b.size() > 8 ? b.substr(b.size() - 8) : b;
  }
  for (const auto& relay : publicRelaysToDrop(circuits, own)) {
    bool logIt = false;
    {
      std::lock_guard lock(relays_->dropMu);
      const auto now = std::chrono::steady_clock::now();
      auto it = relays_->droppedRelayAt.find(relay);
      logIt = it == relays_->droppedRelayAt.end() || now - it->second >= kRelayDropLogMute;
      relays_->droppedRelayAt[relay] = now;
    }
    if (logIt) {
      const std::string b = relay.toBase58();
      ilog(
          "relay: dropping public relay %s — our relay is configured [%s]; a public circuit is "
          "capped at ~2 min/128 KB (trigger=%s)",
          b.size() > 8 ? b.substr(b.size() - 8) : b, label, trigger);
    }
    host_->connManager().unprotect(relay, std::string(p2p::circuit::kAutoRelayTag));
    host_->closePeer(relay);
  }
}

}  // namespace core
