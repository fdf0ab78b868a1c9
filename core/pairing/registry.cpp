// The paired-device registry: the trusted devices, their names and what they run, kept in
// three small JSON files in the state folder, and the user's disconnect and forget
// commands, which also keep a device from reconnecting.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/base/statefile.hpp"
#include "core/base/text.hpp"
#include "core/demo/demo_masks.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/gater.hpp"

namespace core {
namespace {

constexpr std::string_view kPinnedFile = "pinned.json";
constexpr std::string_view kNamesFile = "paired-names.json";
constexpr std::string_view kMetaFile = "paired-meta.json";
// The registry files hold a few lines per device; anything far larger is not ours.
constexpr size_t kMaxRegistryFile = 4 << 20;

using nlohmann::json;
using nlohmann::ordered_json;

// Serialises the registry files' snapshot-and-write steps. Without it two writers could
// take their snapshots in one order and rename their files in the other, leaving an older
// registry on disk than in memory (a device paired a moment ago lost at the next start).
// Taken before the node lock, never while holding it.
std::mutex& registryWriteMu() {
  static std::mutex mu;
  return mu;
}

// Names and texts come from other devices and may not be valid UTF-8; such bytes are
// replaced instead of failing the whole file.
std::string dumpJSON(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The parsed file, or a discarded value when it is missing, too large or not JSON.
json readJSONFile(const std::string& path) {
  auto data = readSmallFile(path, kMaxRegistryFile);
  if (!data) return json(json::value_t::discarded);
  return json::parse(*data, nullptr, /*allow_exceptions=*/false);
}

std::optional<PeerId> parsePeer(const std::string& text) {
  auto id = PeerId::parse(text);
  if (!id) return std::nullopt;
  return *id;
}

// Every item a string, or nothing: a file of another shape is not a registry file.
std::optional<std::vector<std::string>> stringArray(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Node::pinWith(const PeerId& peer, const DeviceInfo& info) {
  if (!peer.valid() || peer == self_) return;
  bool metaChanged = false;
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = devices_.at(peer);
    r.pinned = true;
    r.noReconnect = false;
    if (!info.name.empty()) r.name = info.name;
    // Empty values keep what is stored, as a device that leaves a field out has not
    // changed it.
    auto store = [&](auto& field, const auto& value) {
      if (value.empty() || field == value) return;
      field = value;
      metaChanged = true;
    };
    store(r.version, info.version);
    store(r.product, info.product);
    store(r.appid, info.appid);
    store(r.caps, info.caps);
  }
  persistPinned();
  if (metaChanged) persistMeta();
  // The connection notifiee protects a paired device's connections as they open; the
  // connection this pairing ran over is already open, so it is protected here, or it could
  // be trimmed away until the device reconnects.
  if (!host_->connectionsToPeer(peer).empty()) {
    host_->connManager().protect(peer, kPinnedTag);
  }
  noteDeviceState(peer, "paired");
}

void Node::restoreRegistryRecord(const PeerId& peer, const DeviceRecord& before) {
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = devices_.at(peer);
    r.pinned = before.pinned;
    r.noReconnect = before.noReconnect;
    r.name = before.name;
    r.version = before.version;
    r.product = before.product;
    r.appid = before.appid;
    r.caps = before.caps;
    r.pendingConfirm = before.pendingConfirm;
  }
  persistPinned();
  persistMeta();
  if (!isPinned(peer)) host_->connManager().unprotect(peer, kPinnedTag);
}

bool Node::isPinned(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return devices_.pinned(peer);
}

void Node::persistPinned() {
  std::lock_guard writing(registryWriteMu());
  ordered_json ids = ordered_json::array();
  // A json object keeps its keys sorted, which is the order of the names file.
  json names = json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : devices_) {
      if (r.pinned) ids.push_back(p.toBase58());
      // Names of devices no longer paired stay in the file while they are in memory.
      if (!r.name.empty()) names[p.toBase58()] = r.name;
    }
  }
  // Write failures are ignored: memory stays authoritative for the run and the next
  // successful write catches the files up.
  (void)writeFileAtomic(joinPath(stateDir_, kPinnedFile), dumpJSON(ids), 0600);
  (void)writeFileAtomic(joinPath(stateDir_, kNamesFile),
                        names.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

void Node::persistMeta() {
  std::lock_guard writing(registryWriteMu());
  std::map<std::string, ordered_json> entries;  // sorted by the base58 ID
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : devices_) {
      if (!r.pinned) continue;
      if (r.product.empty() && r.version.empty() && r.appid.empty() && r.caps.empty()) continue;
      ordered_json meta = ordered_json::object();
      if (!r.product.empty()) meta["product"] = r.product;
      if (!r.version.empty()) meta["version"] = r.version;
      if (!r.appid.empty()) meta["appid"] = r.appid;
      if (!r.caps.empty()) meta["caps"] = r.caps;
      entries.emplace(p.toBase58(), std::move(meta));
    }
  }
  ordered_json out = ordered_json::object();
  for (auto& [id, meta] : entries) out[id] = std::move(meta);
  (void)writeFileAtomic(joinPath(stateDir_, kMetaFile), dumpJSON(out), 0600);
}

namespace {

// The stored metadata of one device from the meta file; values of the wrong type are
// skipped one by one so that one odd field does not lose the rest.
struct LoadedMeta {
  std::string product, version, appid;
  std::vector<std::string> caps;
};

LoadedMeta metaOf(const json& entry) {
  LoadedMeta m;
  if (!entry.is_object()) return m;
  auto str = [&](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.product = str("product");
  m.version = str("version");
  m.appid = str("appid");
  if (auto it = entry.find("caps"); it != entry.end()) {
    if (auto caps = stringArray(*it)) m.caps = std::move(*caps);
  }
  return m;
}

}  // namespace

void Node::loadPinned() {
  const json pinnedFile = readJSONFile(joinPath(stateDir_, kPinnedFile));
  const json namesFile = readJSONFile(joinPath(stateDir_, kNamesFile));
  const json metaFile = readJSONFile(joinPath(stateDir_, kMetaFile));

  std::vector<PeerId> pinned;
  if (auto ids = stringArray(pinnedFile)) {
    for (const auto& text : *ids) {
      if (auto p = parsePeer(text)) pinned.push_back(*p);
    }
  }
  std::vector<std::pair<PeerId, std::string>> names;
  if (namesFile.is_object() && std::all_of(namesFile.begin(), namesFile.end(),
                                           [](const json& v) { return v.is_string(); })) {
    for (const auto& [key, value] : namesFile.items()) {
      auto p = parsePeer(key);
      const auto name = value.get<std::string>();
      if (p && !name.empty()) names.emplace_back(*p, name);
    }
  }
  // loadMeta: what each device last told us it runs.
  std::vector<std::pair<PeerId, LoadedMeta>> metas;
  if (metaFile.is_object()) {
    for (const auto& [key, value] : metaFile.items()) {
      auto p = parsePeer(key);
      if (p && *p != self_) metas.emplace_back(*p, metaOf(value));
    }
  }

  bool ownIdFound = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : pinned) devices_.at(p).pinned = true;
    for (auto& [p, name] : names) devices_.at(p).name = std::move(name);
    for (auto& [p, m] : metas) {
      DeviceRecord& r = devices_.at(p);
      if (!m.product.empty()) r.product = std::move(m.product);
      if (!m.version.empty()) r.version = std::move(m.version);
      if (!m.appid.empty()) r.appid = std::move(m.appid);
      if (!m.caps.empty()) r.caps = std::move(m.caps);
    }
    // A registry copied from another install can name this device itself.
    if (DeviceRecord* own = devices_.find(self_); own != nullptr && own->pinned) {
      own->pinned = false;
      own->name.clear();
      ownIdFound = true;
    }
  }
  if (ownIdFound) persistPinned();
}

std::vector<PairedDevice> Node::ListPaired() {
  std::vector<PairedDevice> rows;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : devices_) {
      if (!r.pinned || p == self_) continue;
      PairedDevice d;
      d.ID = p;
      d.Name = r.name;
      d.Version = r.version;
      d.Product = r.product;
      d.Paused = r.peerPaused;
      if (d.Product == "orvella") {
        d.CollabSync = std::find(r.caps.begin(), r.caps.end(), kCapCollabSync) != r.caps.end();
      }
      if (r.lastBeat) d.LastBeatUnix = unixSeconds(*r.lastBeat);
      rows.push_back(std::move(d));
    }
  }

  for (auto& d : rows) {
    d.Connected = IsConnected(d.ID);
    d.Confirm = ConfirmationCode(d.ID);
    d.AwaitingConfirm = AwaitingConfirm(d.ID);
    if (d.Connected) {
      const ConnDetails cd = connDetail(d.ID);
      if (cd.connected) {
        d.IP = cd.IP;
        d.Transport = cd.Transport;
        d.OverLAN = cd.OverLAN;
        d.Relayed = cd.Relayed;
      }
    }
    const p2p::BandwidthStats bw = host_->bandwidth().forPeer(d.ID);
    d.RateIn = bw.rateIn;
    d.RateOut = bw.rateOut;
    d.TotalIn = static_cast<int64_t>(bw.totalIn);
    d.TotalOut = static_cast<int64_t>(bw.totalOut);
    if (d.Name.empty()) d.Name = shortPeer(d.ID);
    if (opts_.demo) {
      const std::string text = d.ID.toBase58();
      d.Name = demoDeviceName(text);
      if (!d.IP.empty()) d.IP = DemoIP(text, d.OverLAN);
    }
  }

  std::vector<std::pair<std::string, size_t>> keys;  // lower-cased name, row index
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(asciiLower(rows[i].Name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return rows[a.second].ID.bytes() < rows[b.second].ID.bytes();
  });
  std::vector<PairedDevice> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  return sorted;
}

p2p::Status Node::Unpair(const PeerId& peer) {
  ilog("pair: unpair self=%s peer=%s name=%q → forgotten", logPeer(self_), logPeer(peer),
       nameOf(peer));
  {
    std::lock_guard lock(mu_);
    devices_.at(peer).forgetPairing();
  }
  persistPinned();
  persistMeta();
  return closePeerBecause(peer, "unpaired");
}

p2p::Status Node::Disconnect(const PeerId& peer) {
  {
    std::lock_guard lock(mu_);
    devices_.at(peer).noReconnect = true;
  }
  return closePeerBecause(peer, "user-disconnect");
}

bool Node::dialBlocked(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return devices_.dialBlocked(peer);
}

bool Node::pairDialling(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return devices_.pairDialling(peer);
}

void Node::beginPairDial(const PeerId& peer) {
  std::lock_guard lock(mu_);
  ++devices_.at(peer).pairDial;
}

void Node::endPairDial(const PeerId& peer) {
  std::lock_guard lock(mu_);
  DeviceRecord* r = devices_.find(peer);
  if (r == nullptr || r->pairDial <= 0) return;
  // An unmatched end must not leave a negative count that would swallow the next begin.
  --r->pairDial;
}

}  // namespace core
