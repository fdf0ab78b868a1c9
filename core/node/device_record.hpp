// What the node keeps about each other device, one record per device: what the registry
// stores of a paired device, what its heartbeats said, the pairing limits and the held
// pairing, and the counters of its streams and clipboard frames. The node keeps the
// records in a DeviceTable keyed by peer ID.
//
// Thread-safety: none of its own. The node's lock `mu_` guards its table and every record
// in it; code copies what it needs under that lock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

namespace webdav {
struct DavState;
}  // namespace webdav

// An mDNS sighting of a device on the local network.
struct AddrInfo {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
};

// What a device says about itself when it pairs, and what the registry stores of it.
struct DeviceInfo {
  std::string name, version, product, appid;
  std::vector<std::string> caps;
};

// A held internet pairing, waiting for the user to compare the confirmation code.
struct pendingPair {
  DeviceInfo info;
  std::string confirm;
  bool overLAN = false;
  std::chrono::steady_clock::time_point at;
};

struct DeviceRecord {
  // --- registry (pinned.json, paired-names.json, paired-meta.json) ---
  bool pinned = false;
  // Empty for "no stored value"; the registry never stores empty texts or lists.
  std::string name;
  std::string version;
  std::string product;
  std::string appid;
  std::vector<std::string> caps;
  // Set by the user's disconnect or forget: no dial to or from the device until it is
  // connected or paired again.
  bool noReconnect = false;
  // Pairing dials from this side in progress; one lets a dial through noReconnect.
  int pairDial = 0;

  // --- presence (heartbeat.cpp) ---
  bool peerPaused = false;
  std::optional<std::chrono::system_clock::time_point> lastBeat;
  // When the device last answered that it waits for its user's confirmation.
  std::optional<std::chrono::system_clock::time_point> awaiting;

  // --- pairing limits and the held pairing (pair.cpp) ---
  int pairFails = 0;
  // Pairing attempts of the device being answered right now.
  int pairRunning = 0;
  std::optional<std::chrono::steady_clock::time_point> pairLockUntil;
  std::optional<pendingPair> pendingConfirm;

  // --- serving and clipboard ---
  int streamCount = 0;
  // WebDAV locks and dead properties, shared by all of the device's streams: stock
  // clients open a new connection (a new stream) for many requests, LOCK among them.
  std::shared_ptr<webdav::DavState> davState;
  // Receive times within the clipboard rate window.
  std::deque<std::chrono::steady_clock::time_point> clipTimes;

  // --- discovery (reconnect.cpp) ---
  // The device's last mDNS sighting; dropped after two failed LAN dials in a row and by
  // a network change.
  std::optional<AddrInfo> sighting;
  // Consecutive failed LAN dials to the sighting.
  int lanFails = 0;

  // Forgets the pairing (the user's "forget"): the registry's values go and the device may
  // not reconnect. What describes running exchanges or guards against abuse stays: stream
  // and dial counters, pairing failures and lockout, the clipboard rate window, the WebDAV
  // locks of open streams, the last heartbeat and the app id.
  void forgetPairing() {
    pinned = false;
    name.clear();
    version.clear();
    product.clear();
    caps.clear();
    noReconnect = true;
  }
};

// The records by peer ID. Lookups that only read never create a record.
class DeviceTable {
 public:
  using Map = std::map<p2p::PeerId, DeviceRecord>;

  // The device's record, created empty on first use.
  DeviceRecord& at(const p2p::PeerId& peer) { return records_[peer]; }
  const DeviceRecord* find(const p2p::PeerId& peer) const {
    auto it = records_.find(peer);
    return it == records_.end() ? nullptr : &it->second;
  }
  DeviceRecord* find(const p2p::PeerId& peer) {
    auto it = records_.find(peer);
    return it == records_.end() ? nullptr : &it->second;
  }
  bool pinned(const p2p::PeerId& peer) const {
    const DeviceRecord* r = find(peer);
    return r != nullptr && r->pinned;
  }
  // The paired devices in peer ID order.
  std::vector<p2p::PeerId> pinnedPeers() const {
    std::vector<p2p::PeerId> out;
    for (const auto& [id, r] : records_) {
      if (r.pinned) out.push_back(id);
    }
    return out;
  }
  // Whether the user disconnected or forgot the device (inbound connections from it are
  // refused).
  bool reconnectSuppressed(const p2p::PeerId& peer) const {
    const DeviceRecord* r = find(peer);
    return r != nullptr && r->noReconnect;
  }
  // Whether the user's disconnect or forget stops a dial to the device: a pairing
  // dial from this side lets it through, since pairing again is how the user takes a
  // forgotten device back.
  bool dialBlocked(const p2p::PeerId& peer) const {
    const DeviceRecord* r = find(peer);
    return r != nullptr && r->noReconnect && r->pairDial <= 0;
  }
  bool pairDialling(const p2p::PeerId& peer) const {
    const DeviceRecord* r = find(peer);
    return r != nullptr && r->pairDial > 0;
  }

  Map::const_iterator begin() const { return records_.begin(); }
  Map::const_iterator end() const { return records_.end(); }
  Map::iterator begin() { return records_.begin(); }
  Map::iterator end() { return records_.end(); }

 private:
  Map records_;
};

}  // namespace core
