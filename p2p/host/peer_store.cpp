/*
 * Keeps one record per peer in a map behind a single mutex: addresses with an expiry and the ttl
 * they were given, plus the protocols, agent, key and latency learned about the peer. Adding or
 * setting data creates the record on first use, while the getters look it up without creating one
 * and return copies, so no caller holds a reference into the map. Expired addresses are skipped on
 * reading and erased when addresses are next added, set or updated, so no timer is needed.
 */
#include "p2p/host/peer_store.hpp"

#include <algorithm>

namespace p2p {

PeerStore::PeerStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// The caller holds mu_. An entry whose expiry equals `now` is already gone, the same boundary
// addrs() uses.
void PeerStore::pruneLocked(Record& r, Clock::time_point now) const {
  std::erase_if(r.addrs, [&](const AddrEntry& e) { return e.expires <= now; });
}

void PeerStore::addAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl) {
  if (ttl <= Duration::zero()) return;
  const auto now = now_();
  std::lock_guard lock(mu_);
  Record& r = records_[peer];
  pruneLocked(r, now);
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    // Stored and compared without the peer id, so one address given with and without it makes a
    // single entry.
    const Multiaddr plain = a.withoutPeerId();
    auto it = std::find_if(r.addrs.begin(), r.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == plain; });
    if (it != r.addrs.end()) {
      // Expiry and ttl change together or not at all, because updateAddrs() picks entries by ttl.
      // An entry with 12 minutes left keeps both values when it is added again for 10.
      if (now + ttl > it->expires) {
        it->expires = now + ttl;
        it->ttl = ttl;
      }
      continue;
    }
    r.addrs.push_back({plain, now + ttl, ttl});
  }
  // Cutting after the loop lets a long-lived newcomer push out an entry that expires sooner. With
  // 64 held and one added, the entry nearest its expiry goes; among equal expiries the later in
  // the list goes.
  if (r.addrs.size() > kMaxAddrsPerPeer) {
    std::stable_sort(r.addrs.begin(), r.addrs.end(),
                     [](const AddrEntry& x, const AddrEntry& y) { return x.expires > y.expires; });
    r.addrs.resize(kMaxAddrsPerPeer);
  }
}

// Unlike addAddrs(), this can shorten a lifetime, and at the cap it turns new addresses away
// instead of evicting old ones.
void PeerStore::setAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  Record& r = records_[peer];
  pruneLocked(r, now);
  for (const auto& a : addrs) {
    const Multiaddr plain = a.withoutPeerId();
    auto it = std::find_if(r.addrs.begin(), r.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == plain; });
    if (ttl <= Duration::zero()) {
      if (it != r.addrs.end()) r.addrs.erase(it);
    } else if (it != r.addrs.end()) {
      it->expires = now + ttl;
      it->ttl = ttl;
    } else if (!plain.empty() && r.addrs.size() < kMaxAddrsPerPeer) {
      r.addrs.push_back({plain, now + ttl, ttl});
    }
  }
}

// Matches the ttl an address was given, not the time it has left: an entry added for 15 minutes
// still matches 15 minutes when 2 remain. The new lifetime counts from now.
void PeerStore::updateAddrs(const PeerId& peer, Duration from, Duration to) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto rit = records_.find(peer);
  if (rit == records_.end()) return;
  auto& v = rit->second.addrs;
  // Without this first pass, an expired entry with a matching ttl would be given a new expiry and
  // come back.
  pruneLocked(rit->second, now);
  for (auto& e : v) {
    if (e.ttl == from) {
      e.ttl = to;
      e.expires = now + to;
    }
  }
  // With `to` zero or negative the matched entries now expire at or before `now`, so this pass is
  // what removes them.
  pruneLocked(rit->second, now);
}

void PeerStore::clearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  if (it != records_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> PeerStore::addrs(const PeerId& peer) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = records_.find(peer);
  if (it == records_.end()) return out;
  for (const auto& e : it->second.addrs) {
    if (e.expires > now) out.push_back(e.addr);
  }
  return out;
}

void PeerStore::setProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  records_[peer].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool PeerStore::supports(const PeerId& peer, std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  if (it == records_.end()) return false;
  const auto& ps = it->second.protocols;
  return std::find(ps.begin(), ps.end(), protocol) != ps.end();
}

void PeerStore::setAgent(const PeerId& peer, std::string agent, std::string protocolVersion) {
  std::lock_guard lock(mu_);
  Record& r = records_[peer];
  r.agent = std::move(agent);
  r.protocolVersion = std::move(protocolVersion);
}

std::string PeerStore::agent(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::string() : it->second.agent;
}

std::string PeerStore::protocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::string() : it->second.protocolVersion;
}

void PeerStore::setPublicKey(const PeerId& peer, PublicKey key) {
  std::lock_guard lock(mu_);
  records_[peer].key = std::move(key);
}

std::optional<PublicKey> PeerStore::publicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::nullopt : it->second.key;
}

void PeerStore::recordLatency(const PeerId& peer, Duration sample) {
  std::lock_guard lock(mu_);
  Duration& l = records_[peer].latency;
  // Zero stands for "no sample yet", so the first sample is taken whole rather than averaged with
  // zero. After 100 ms, a sample of 200 ms gives 0.1 * 200 + 0.9 * 100 = 110 ms.
  if (l == Duration::zero()) {
    l = sample;
  } else {
    l = std::chrono::duration_cast<Duration>(kLatencySmoothing * sample +
                                             (1.0 - kLatencySmoothing) * l);
  }
}

PeerStore::Duration PeerStore::latency(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? Duration::zero() : it->second.latency;
}

std::vector<PeerId> PeerStore::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(records_.size());
  // Lists every peer with a record, including one whose addresses have all expired.
  for (const auto& [id, r] : records_) out.push_back(id);
  return out;
}

void PeerStore::removePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  if (it == records_.end()) return;
  // The addresses are set aside while the whole record is reset, so a field added to Record later
  // is forgotten too. The record itself stays in the map.
  auto addrs = std::move(it->second.addrs);
  it->second = Record{};
  it->second.addrs = std::move(addrs);
}

}  // namespace p2p
