// Clipboard sharing with paired devices, one item per stream, as a part of the node. The
// sender checks pauses, sizes and the link, turns an item too big for one frame into a
// shadow (a files item whose entries the receiver fetches later), writes the frame in
// pieces under an inactivity deadline and waits for the one-byte receipt. The receiver
// refuses paused, unpaired and too eager devices by resetting the stream, reads the frame
// under its cap, hands the item to the observer and answers with the receipt.
//
// What it needs of the node (devices, streams, the link policy, offers, progress) it asks
// through `Links`.
//
// Thread-safety: every operation may be called from any thread; handle() runs on the
// stream's own thread. The exchange's lock guards the pause flag and the observer only and
// is never held while `Links` or the observer is called.
//
// Lifetime: `links` must outlive the exchange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/format.hpp"
#include "core/clip/clipboard_item.hpp"
#include "core/connectivity/limitedlink.hpp"
#include "core/wire/peer_stream.hpp"
#include "core/xfer/transfer.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/host/host.hpp"

namespace core {

class ClipboardExchange {
 public:
  // The node as the exchange sees it. Called without the exchange's lock.
  class Links {
   public:
    virtual ~Links() = default;
    // The node's background context: it ends when the node closes.
    virtual Context background() const = 0;
    virtual bool paired(const p2p::PeerId& peer) const = 0;
    // Whether exchanges with the device are paused on this side.
    virtual bool pausedFor(const p2p::PeerId& peer) const = 0;
    virtual p2p::Connectedness connectedness(const p2p::PeerId& peer) const = 0;
    // The limited-link policy: the context a stream of `size` bytes of `cls` may be
    // opened under, or the refusal.
    virtual p2p::Result<Context> limitedStreamCtx(const Context& ctx, const p2p::PeerId& peer,
                                                  trafficClass cls, int64_t size) = 0;
    virtual p2p::Result<std::unique_ptr<PeerStream>> openStream(const Context& ctx,
                                                                const p2p::PeerId& peer,
                                                                std::string_view protocol) = 0;
    // Whether the device told it has the capability `cap`.
    virtual bool peerHasCap(const p2p::PeerId& peer, std::string_view cap) const = 0;
    // Counts an item offered by the device against its rate window; false when refused.
    virtual bool admitItemFrom(const p2p::PeerId& peer) = 0;
    // The muting rule of repeated log lines.
    virtual bool throttle(std::string_view key, Duration window) = 0;
    virtual void progress(const TransferProgress& ev) = 0;
    // Offers a file for fetching (the entries of a shadow).
    virtual p2p::Result<OfferInfo> offerFile(const std::string& path) = 0;
  };

  struct Settings {
    p2p::PeerId self;
    // The name an item without a sender's name goes out with.
    std::string deviceName;
    // The state folder holding the outbox.
    std::string stateDir;
    // Zero keeps the app's values (see NodeOptions).
    std::chrono::milliseconds writeIdle{0};
    std::chrono::milliseconds receiptWait{0};
  };

  // Called with each received item, on the stream's own thread; the receipt goes out
  // once it returns.
  using ItemFn = std::function<void(const ClipboardItem&)>;

  ClipboardExchange(Links& links, Settings settings);
  ClipboardExchange(const ClipboardExchange&) = delete;
  ClipboardExchange& operator=(const ClipboardExchange&) = delete;

  // Sends one item to `device` (base58) and waits for its receipt. Success also when it was
  // skipped because sharing is paused here or for the device.
  p2p::Status share(const std::string& device, ClipboardItem item);
  // The handler of the clipboard protocol.
  void handle(PeerStream& s);
  void setObserver(ItemFn fn);

  // The user's pause of clipboard sharing on this device, both ways.
  void setPaused(bool paused);
  bool paused() const;

  // Removes shadow folders of the outbox not modified for 24 hours; returns how many.
  int pruneOutbox();

 private:
  // How the receipt wait of a sent frame ended.
  enum class Receipt { kDelivered, kNone, kRefused };

  // Replaces an item too big for one frame by its shadow, when one can be made.
  void shadowIfTooBig(ClipboardItem& item);
  p2p::Result<ClipboardItem> shadowFallback(const ClipboardItem& item);
  p2p::Result<std::string> marshalFrame(const ClipboardItem& item);
  // Writes the frame; `sent` holds the body bytes written, also on failure.
  p2p::Status sendFrame(PeerStream& s, const p2p::PeerId& peer, const ClipboardItem& item,
                        const std::string& body, int64_t& sent);
  p2p::Status writeAndAwaitReceipt(PeerStream& s, const p2p::PeerId& peer,
                                   const ClipboardItem& item, const std::string& body);
  // `cause` is set for kRefused.
  Receipt awaitReceipt(PeerStream& s, Duration wait, std::optional<p2p::Error>& cause);
  p2p::Result<ClipboardItem> recvFrame(PeerStream& s, const p2p::PeerId& peer);
  Duration writeIdle() const;

  Links& links_;
  const Settings settings_;

  mutable std::mutex mu_;
  bool paused_ = false;
  ItemFn observer_;
};

}  // namespace core
