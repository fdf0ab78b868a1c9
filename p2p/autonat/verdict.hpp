// The confidence rule of the AutoNAT client: a verdict on this host's reachability from the
// answers of dial-back servers. Only the latest answer of each server counts, and the
// verdict moves to Public (or Private) once the `confidence` most recent distinct servers
// all said so; until then, and while they disagree, it stays where it was. One server,
// however often it answers, cannot move the verdict on its own.
//
// A plain value; not safe for concurrent use.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "p2p/base/peer_id.hpp"
#include "p2p/host/event_bus.hpp"

namespace p2p::autonat {

class Verdict {
 public:
  static constexpr size_t kDefaultConfidence = 3;
  explicit Verdict(size_t confidence = kDefaultConfidence)
      : confidence_(confidence == 0 ? 1 : confidence) {}

  // Records the answer of `server` (reachable: it dialled us back); returns the new verdict
  // when it changed.
  std::optional<Reachability> record(const PeerId& server, bool reachable) {
    std::erase_if(recent_, [&](const auto& e) { return e.first == server; });
    recent_.emplace_back(server, reachable);
    while (recent_.size() > confidence_) recent_.pop_front();
    if (recent_.size() < confidence_) return std::nullopt;
    for (const auto& e : recent_) {
      if (e.second != reachable) return std::nullopt;
    }
    const Reachability next = reachable ? Reachability::kPublic : Reachability::kPrivate;
    if (next == current_) return std::nullopt;
    current_ = next;
    return next;
  }

  // Forgets every answer (after a network change the old ones say nothing); the verdict
  // stays until new answers move it.
  void clear() { recent_.clear(); }

  Reachability current() const { return current_; }

 private:
  size_t confidence_;
  std::deque<std::pair<PeerId, bool>> recent_;  // oldest first
  Reachability current_ = Reachability::kUnknown;
};

}  // namespace p2p::autonat
