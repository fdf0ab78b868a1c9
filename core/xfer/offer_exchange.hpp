// Files and folders too large to push, as a part of the node: the offers this node makes
// (a table kept in "offers.json" across restarts), the owner's side of the file-fetch
// protocol that serves them to paired devices, and the fetching side that pulls another
// device's offer into a folder, resuming an interrupted file from its partial file.
//
// What it needs of the node (devices, streams, the link policy, progress) it asks through
// `Links`.
//
// Thread-safety: every operation may be called from any thread; handle() runs on the
// stream's own thread. `mu_` guards the offer table; `writeMu_` orders the writers of the
// offers file and is taken before `mu_`. Neither is held while `Links` is called.
//
// Lifetime: `links` and `clock` must outlive the exchange.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/format.hpp"
#include "core/base/time_source.hpp"
#include "core/connectivity/limitedlink.hpp"
#include "core/wire/peer_stream.hpp"
#include "core/xfer/transfer.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

class OfferExchange {
 public:
  // The node as the exchange sees it. Called without the exchange's locks.
  class Links {
   public:
    virtual ~Links() = default;
    virtual bool paired(const p2p::PeerId& peer) const = 0;
    // Whether exchanges with the device are paused on this side.
    virtual bool pausedFor(const p2p::PeerId& peer) const = 0;
    // The limited-link policy of an outbound transfer: the refusal, if any.
    virtual p2p::Status refuseOnLimitedLink(const p2p::PeerId& peer, trafficClass cls,
                                            int64_t size) = 0;
    // The inbound rule: true (and a muted line) when a stream on `conn` must be refused.
    virtual bool refuseInboundOnLimited(const p2p::PeerId& peer, const p2p::ConnectionInfo& conn,
                                        trafficClass cls) = 0;
    virtual p2p::Result<std::unique_ptr<PeerStream>> openStream(const Context& ctx,
                                                                const p2p::PeerId& peer,
                                                                std::string_view protocol) = 0;
    // The muting rule of repeated log lines.
    virtual bool throttle(std::string_view key, Duration window) = 0;
    virtual void progress(const TransferProgress& ev) = 0;
  };

  struct Settings {
    p2p::PeerId self;
    // The state folder holding "offers.json"; empty keeps the offers in memory only.
    std::string stateDir;
  };

  OfferExchange(Links& links, const TimeSource& clock, Settings settings);
  OfferExchange(const OfferExchange&) = delete;
  OfferExchange& operator=(const OfferExchange&) = delete;

  // Reads the offers kept from earlier runs, dropping expired ones and those whose file is
  // gone.
  void load();
  // Offers a file or folder under a new random id.
  p2p::Result<OfferInfo> offer(const std::string& path);
  // Fetches an offer of `device` (base58) into `destDir`; returns the local path.
  p2p::Result<std::string> fetch(const Context& ctx, const std::string& device,
                                 const std::string& offerId, const std::string& name, bool isDir,
                                 const std::string& destDir);
  // The handler of the file-fetch protocol: serves one offer to a paired device.
  void handle(PeerStream& s);

 private:
  Links& links_;
  const TimeSource& clock_;
  const Settings settings_;

  // Serialises the writers of "offers.json" so that the last snapshot taken is the last one
  // renamed into place.
  std::mutex writeMu_;
  std::mutex mu_;
  std::map<std::string, offeredFile> offered_;
};

}  // namespace core
