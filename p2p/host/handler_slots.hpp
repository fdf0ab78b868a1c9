// The threads that serve blocking stream handlers, counted: in all, per peer, and for
// untrusted peers in all and per protocol, so that no peer, and no crowd of strangers, can
// make the host start threads without bound. A stream that finds no slot is refused before
// any thread starts for it; the host lets it wait a bounded time for one.
//
// Thread-safe. A slot is given back when its handle is destroyed, and the release callback
// is called then (on the releasing thread, without the lock held); waitIdle() lets the host
// wait (bounded) for the threads still running when it closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/base/peer_id.hpp"

namespace p2p {

struct HandlerThreadLimits {
  static constexpr size_t kDefaultTotal = 256;
  static constexpr size_t kDefaultPerPeer = 64;
  static constexpr size_t kDefaultUntrusted = 32;

  size_t total = kDefaultTotal;
  size_t perPeer = kDefaultPerPeer;
  // Shared by every untrusted peer; trusted peers keep total - untrusted to themselves.
  size_t untrusted = kDefaultUntrusted;
};

class HandlerSlots : public std::enable_shared_from_this<HandlerSlots> {
 public:
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class HandlerSlots;
    Slot(std::shared_ptr<HandlerSlots> owner, PeerId peer, std::string protocol, bool trusted)
        : owner_(std::move(owner)),
          peer_(std::move(peer)),
          protocol_(std::move(protocol)),
          trusted_(trusted) {}
    std::shared_ptr<HandlerSlots> owner_;
    PeerId peer_;
    std::string protocol_;
    bool trusted_;
  };

  static std::shared_ptr<HandlerSlots> create(HandlerThreadLimits limits = {},
                                              std::function<void()> onRelease = nullptr);

  // A slot for one more thread serving `protocol` for `peer`, or null when a limit is
  // reached. `untrustedPerPeer` is the protocol's own allowance for one untrusted peer.
  std::unique_ptr<Slot> claim(const PeerId& peer, const std::string& protocol, bool trusted,
                              size_t untrustedPerPeer);
  size_t running() const;
  // Waits until no slot is held or `timeout` passes; answers whether none is held.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  HandlerSlots(HandlerThreadLimits limits, std::function<void()> onRelease)
      : limits_(limits), onRelease_(std::move(onRelease)) {}
  void release(const Slot& s);
  void releaseCounts(const Slot& s);

  HandlerThreadLimits limits_;
  std::function<void()> onRelease_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t total_ = 0;
  size_t untrusted_ = 0;
  std::map<PeerId, size_t> perPeer_;
  std::map<std::pair<PeerId, std::string>, size_t> untrustedPerProtocol_;
};

}  // namespace p2p
