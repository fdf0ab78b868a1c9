/*
 * Keeps protection tags and tag values per peer and, from a snapshot of connections passed in,
 * picks the ones to close. The choice changes no state here, so the same snapshot, time and tags
 * lead to the same candidates and ranking values.
 */
#include "p2p/host/conn_manager.hpp"

#include <algorithm>

namespace p2p {

void ConnManager::protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  protected_[peer].insert(tag);
}

bool ConnManager::unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  // An empty set must not stay behind: trimVictims looks only for the peer's key, so it would go
  // on exempting the peer.
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::isProtected(const PeerId& peer, const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  // An empty tag asks whether the peer has any protection at all.
  return tag.empty() ? !it->second.empty() : it->second.count(tag) > 0;
}

void ConnManager::tagPeer(const PeerId& peer, const std::string& tag, int value) {
  std::lock_guard lock(mu_);
  tags_[peer][tag] = value;
}

void ConnManager::untagPeer(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = tags_.find(peer);
  if (it == tags_.end()) return;
  it->second.erase(tag);
  if (it->second.empty()) tags_.erase(it);
}

std::vector<uint64_t> ConnManager::trimVictims(std::span<const ConnectionInfo> conns,
                                               std::chrono::system_clock::time_point now) const {
  size_t live = 0;
  for (const auto& c : conns) live += c.closed ? 0 : 1;
  if (live <= config_.highWater) return {};

  struct Candidate {
    PeerId peer;
    int value = 0;
    std::chrono::system_clock::time_point newest{};
    std::vector<uint64_t> ids;
  };
  std::unordered_map<PeerId, Candidate> byPeer;
  std::unordered_map<PeerId, bool> hasYoung;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns) {
      if (c.closed) continue;
      if (protected_.count(c.peer)) continue;
      // Young connections count as live but are no candidates, so the result can fall short of the
      // low-water mark.
      if (now - c.opened < config_.grace) {
        hasYoung[c.peer] = true;
        continue;
      }
      Candidate& cand = byPeer[c.peer];
      cand.peer = c.peer;
      cand.ids.push_back(c.id);
      cand.newest = std::max(cand.newest, c.opened);
    }
    for (auto& [peer, cand] : byPeer) {
      auto t = tags_.find(peer);
      if (t == tags_.end()) continue;
      for (const auto& [tag, v] : t->second) cand.value += v;
    }
  }
  std::vector<Candidate> order;
  for (auto& [peer, cand] : byPeer) order.push_back(std::move(cand));
  std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value < b.value;
    return a.newest > b.newest;
  });

  std::vector<uint64_t> victims;
  // With 130 live and a low-water mark of 32, 98 are to go; closed entries were not counted.
  size_t toClose = live - config_.lowWater;
  for (const auto& cand : order) {
    if (toClose == 0) break;
    // Once a peer is chosen, all its collected ids go, even past the target: with 1 left to close,
    // a peer with 3 ids gives 3. The check before the decrement keeps the unsigned count from
    // wrapping.
    for (uint64_t id : cand.ids) {
      victims.push_back(id);
      if (toClose > 0) --toClose;
    }
  }
  return victims;
}

}  // namespace p2p
