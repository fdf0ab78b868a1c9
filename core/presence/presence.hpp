// Presence, as a part of the node: the periodic heartbeat exchange with every connected
// paired device, the heartbeat handler, and what each device's last heartbeat told. What it
// learns it keeps in the node's device records (lastBeat, peerPaused, awaiting, caps).
//
// Thread-safety: every operation may be called from any thread; handle() runs on the
// stream's own thread and each exchange of sendHeartbeats() on a task of the node. It reads
// and writes the device records under the node lock `mu`, copying what it needs, and never
// calls `Links` or writes the log with that lock held.
//
// Lifetime: `links`, `mu`, `devices` and `clock` belong to the node and outlive it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/time_source.hpp"
#include "core/connectivity/limitedlink.hpp"
#include "core/node/device_record.hpp"
#include "core/presence/heartbeat_msg.hpp"
#include "core/wire/peer_stream.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/host/host.hpp"

namespace core {

class Presence {
 public:
  // The node as presence sees it. Called without the node lock.
  class Links {
   public:
    virtual ~Links() = default;
    virtual p2p::Connectedness connectedness(const p2p::PeerId& peer) const = 0;
    // The limited-link policy: the context a stream of `size` bytes of `cls` may be
    // opened under, or the refusal.
    virtual p2p::Result<Context> limitedStreamCtx(const Context& ctx, const p2p::PeerId& peer,
                                                  trafficClass cls, int64_t size) = 0;
    virtual p2p::Result<std::unique_ptr<PeerStream>> openStream(const Context& ctx,
                                                                const p2p::PeerId& peer,
                                                                std::string_view protocol) = 0;
    // Runs `task` on a thread of the node's task group; nothing when the node is closing.
    virtual void spawn(std::function<void()> task) = 0;
    // This device's pause flag, version and product, as its heartbeat tells them.
    virtual Heartbeat ownState() const = 0;
    // Whether this node holds the device's pairing for the user's confirmation.
    virtual bool holdsPairingOf(const p2p::PeerId& peer) const = 0;
    // Writes the stored descriptions of the paired devices (a changed capability list).
    virtual void persistMeta() = 0;
  };

  Presence(Links& links, std::mutex& mu, DeviceTable& devices, const TimeSource& clock,
           p2p::PeerId self);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // The capabilities this device tells in its heartbeats and pairing messages.
  static std::vector<std::string> ownCaps();

  // One heartbeat exchange with each connected paired device, each on a task of its own,
  // bounded by `ctx`.
  void sendHeartbeats(const Context& ctx);
  // The handler of the heartbeat protocol.
  void handle(PeerStream& s);

  // Stores what a heartbeat of the device told.
  void record(const p2p::PeerId& peer, const Heartbeat& hb);
  // This device's heartbeat.
  Heartbeat own() const;
  // The device answered that it waits for its user's confirmation of the pairing.
  void noteAwaitingConfirm(const p2p::PeerId& peer);
  void clearAwaitingConfirm(const p2p::PeerId& peer);
  // Whether the device shows "awaiting confirmation" now.
  bool awaitingConfirm(const p2p::PeerId& peer) const;
  bool peerHasCap(const p2p::PeerId& peer, std::string_view cap) const;

 private:
  // One heartbeat to one device. Every failure ends the exchange silently: the next cycle
  // tries again.
  void exchange(const Context& parent, const p2p::PeerId& peer, const Heartbeat& mine);

  Links& links_;
  std::mutex& mu_;
  DeviceTable& devices_;
  const TimeSource& clock_;
  const p2p::PeerId self_;
};

}  // namespace core
