/*
 * Translates rendezvous entries and answers to and from JSON, and turns listed entries into one
 * address record per device. Incoming text passes a size and nesting check, then a parse that
 * reports failure by value, then a field-by-field read that tells wrong types, which fail, from
 * excess, which is dropped. Records are built in a separate step, which judges each address by its
 * own content.
 */
#include "core/connectivity/broker_wire.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using p2p::ErrorKind;

constexpr std::string_view kKeyPrefix = "ovpylon1-";
// The 9 characters of the prefix plus 26 of base32; a change of prefix has to change this too.
constexpr size_t kKeyLength = 35;

// The deepest nesting of arrays and objects in `body`, counted outside strings, stopping
// once it passes `limit`. Checked before parsing so that no input can drive the parser's
// recursion deep.
size_t nestingDepth(std::string_view body, size_t limit) {
  // For {"a":["]"]} the result is 2: the bracket inside the string is skipped, and so would be a
  // quote after a backslash.
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closing brackets are ignored so that depth cannot wrap below zero; the parser
      // rejects such text later.
      --depth;
    }
  }
  return deepest;
}

// A text field: missing or null reads as empty; another type fails; over-long text is
// dropped (it cannot be any of the values a node sends).
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  // Over-long text leaves `out` as it was, which is empty for the fresh entries passed here.
  if (s.size() <= kMaxTextBytes) out = s;
  return true;
}

bool readEntry(const json& j, rvEntry& e) {
  if (!j.is_object()) return false;
  if (!readText(j, "peer", e.peer) || !readText(j, "appid", e.appid) ||
      !readText(j, "name", e.name) || !readText(j, "product", e.product) ||
      !readText(j, "version", e.version) || !readText(j, "os", e.os)) {
    return false;
  }
  // The field "t" is checked for its type but not stored.
  if (auto t = j.find("t"); t != j.end() && !t->is_null() && !t->is_number()) return false;
  auto addrs = j.find("addrs");
  if (addrs == j.end() || addrs->is_null()) return true;
  if (!addrs->is_array()) return false;
  for (const auto& a : *addrs) {
    if (!a.is_string()) return false;
    const auto& s = a.get_ref<const std::string&>();
    // Excess addresses are skipped without leaving the loop, so a non-string element further on
    // still fails the entry.
    if (s.size() <= kMaxTextBytes && e.addrs.size() < kMaxEntryAddrs) e.addrs.push_back(s);
  }
  return true;
}

std::optional<json> parseBounded(std::string_view body, size_t maxBytes) {
  if (body.size() > maxBytes || nestingDepth(body, kMaxBrokerJsonDepth) > kMaxBrokerJsonDepth) {
    return std::nullopt;
  }
  // With exceptions off, malformed input comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// ordered_json writes keys in the order they are set here, so equal entries give equal text.
// "addrs" is written even when empty.
ordered_json entryJson(const rvEntry& e) {
  ordered_json j;
  j["peer"] = e.peer;
  j["addrs"] = e.addrs;
  const auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("appid", e.appid);
  opt("name", e.name);
  opt("product", e.product);
  opt("version", e.version);
  opt("os", e.os);
  return j;
}

}  // namespace

std::string encodeEntry(const rvEntry& e) {
  // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
  // instead.
  return entryJson(e).dump(-1, ' ', false, json::error_handler_t::replace);
}

p2p::Result<rvEntry> decodeEntry(std::string_view body) {
  auto j = parseBounded(body, kMaxEntryBytes);
  rvEntry e;
  if (!j || !readEntry(*j, e)) {
    return p2p::fail(ErrorKind::kInvalidArgument, "not a rendezvous entry");
  }
  if (!p2p::PeerId::parse(e.peer)) {
    return p2p::fail(ErrorKind::kInvalidArgument, "the entry's peer is not a peer ID");
  }
  return e;
}

std::string encodeAnswer(const rvAnswer& a) {
  ordered_json j;
  // Set up front so that an answer without entries carries [] rather than lacking the field.
  j["peers"] = ordered_json::array();
  for (const auto& e : a.peers) j["peers"].push_back(entryJson(e));
  j["relays"] = a.relays;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

p2p::Result<rvAnswer> decodeAnswer(std::string_view body) {
  const auto bad = [] { return p2p::fail(ErrorKind::kProtocol, "not a rendezvous answer"); };
  auto j = parseBounded(body, kMaxAnswerBytes);
  if (!j || !j->is_object()) return bad();
  rvAnswer out;
  if (auto r = j->find("relays"); r != j->end() && !r->is_null()) {
    if (!r->is_string()) return bad();
    const auto& s = r->get_ref<const std::string&>();
    if (s.size() <= kMaxRelaysBytes) out.relays = s;
  }
  auto peers = j->find("peers");
  if (peers == j->end() || peers->is_null()) return out;
  if (!peers->is_array()) return bad();
  for (const auto& p : *peers) {
    rvEntry e;
    // Entries past kMaxAnswerEntries are still read, so a malformed one there makes the whole
    // answer unreadable too.
    if (!readEntry(p, e)) return bad();
    if (out.peers.size() < kMaxAnswerEntries) out.peers.push_back(std::move(e));
  }
  return out;
}

bool plausibleListedAddr(const p2p::Multiaddr& addr) {
  // The second test refuses an address that consists of a peer ID alone, with nothing to dial.
  if (!addr.peerId() || addr.withoutPeerId().empty()) return false;
  // For a relayed address the first hop is the relay: that is the machine dialled.
  auto ip = addr.firstIp();
  if (!ip) return true;  // a DNS name; the stack resolves it
  if (ip->isLoopback() || ip->isUnspecified()) return false;
  for (const char* range :
       {"224.0.0.0/4", "255.255.255.255/32", "169.254.0.0/16", "ff00::/8", "fe80::/10"}) {
    if (ip->inPrefix(range)) return false;
  }
  return true;
}

std::vector<rvRecord> entriesToRecords(const std::vector<rvEntry>& entries,
                                       const p2p::PeerId& self) {
  std::vector<rvRecord> out;
  // Holds positions in `out` rather than pointers, because `out` may reallocate as it grows.
  std::map<p2p::PeerId, size_t> index;
  std::set<std::pair<size_t, std::string>> seen;
  for (const auto& e : entries) {
    for (const auto& text : e.addrs) {
      auto addr = p2p::Multiaddr::parse(text);
      if (!addr || !plausibleListedAddr(*addr)) continue;
      const p2p::PeerId id = *addr->peerId();
      if (id == self) continue;
      // out.size() is taken before the push, so it is the position the new record is about to get:
      // 0 for the first device, 1 for the second. A known ID keeps its earlier position.
      auto [it, fresh] = index.try_emplace(id, out.size());
      if (fresh) out.push_back({id, {}});
      // Compared in the parser's text form and per device, so an address repeated within or across
      // entries is added once.
      if (seen.emplace(it->second, addr->toString()).second) {
        out[it->second].addrs.push_back(std::move(*addr));
      }
    }
  }
  return out;
}

bool validRendezvousKey(std::string_view key) {
  // The length is tested first, so the loop checks exactly 26 characters. Lower case is refused,
  // not converted.
  if (key.size() != kKeyLength || !key.starts_with(kKeyPrefix)) return false;
  for (char c : key.substr(kKeyPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace core
