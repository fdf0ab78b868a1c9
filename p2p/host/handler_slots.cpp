/*
 * Bounds handler threads by handing out one Slot per thread. claim() checks the limits and raises
 * the counters; the Slot remembers the peer, protocol and trust it was counted under, so its
 * destructor lowers the same counters through release(). Slots share ownership of the
 * HandlerSlots, which therefore outlives them.
 */
#include "p2p/host/handler_slots.hpp"

namespace p2p {

std::shared_ptr<HandlerSlots> HandlerSlots::create(HandlerThreadLimits limits,
                                                   std::function<void()> onRelease) {
  return std::shared_ptr<HandlerSlots>(new HandlerSlots(limits, std::move(onRelease)));
}

std::unique_ptr<HandlerSlots::Slot> HandlerSlots::claim(const PeerId& peer,
                                                        const std::string& protocol, bool trusted,
                                                        size_t untrustedPerPeer) {
  std::lock_guard lock(mu_);
  // Every check comes before the first increment, so a refusal leaves the counters as they were.
  if (total_ >= limits_.total) return nullptr;
  auto peerIt = perPeer_.find(peer);
  if (peerIt != perPeer_.end() && peerIt->second >= limits_.perPeer) return nullptr;
  if (!trusted) {
    if (untrusted_ >= limits_.untrusted) return nullptr;
    auto it = untrustedPerProtocol_.find({peer, protocol});
    const size_t held = it == untrustedPerProtocol_.end() ? 0 : it->second;
    if (held >= untrustedPerPeer) return nullptr;
    ++untrusted_;
    ++untrustedPerProtocol_[{peer, protocol}];
  }
  ++total_;
  ++perPeer_[peer];
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), peer, protocol, trusted));
}

void HandlerSlots::release(const Slot& s) {
  // The counts drop before the callback runs, so a stream it wakes can claim the freed place.
  releaseCounts(s);
  if (onRelease_) onRelease_();
}

void HandlerSlots::releaseCounts(const Slot& s) {
  std::lock_guard lock(mu_);
  --total_;
  // Entries are erased at zero, which keeps the map to peers being served now.
  if (auto it = perPeer_.find(s.peer_); it != perPeer_.end() && --it->second == 0) {
    perPeer_.erase(it);
  }
  if (!s.trusted_) {
    --untrusted_;
    auto it = untrustedPerProtocol_.find({s.peer_, s.protocol_});
    if (it != untrustedPerProtocol_.end() && --it->second == 0) untrustedPerProtocol_.erase(it);
  }
  if (total_ == 0) idle_.notify_all();
}

size_t HandlerSlots::running() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool HandlerSlots::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return total_ == 0; });
}

HandlerSlots::Slot::~Slot() { owner_->release(*this); }

}  // namespace p2p
