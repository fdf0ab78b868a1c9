/*
 * Converts between the node's own addresses and text that can be pasted on another device, in both
 * directions. Going out, reachableAddrs filters the addresses and adds the device id, and
 * buildDirectLink passes them through bestDirectAddrs and encodeDirectLink. Coming in,
 * parseDirectLink sends prefixed text to parseLink, which undoes the base64 and the JSON, and
 * reads anything else as a single multiaddr. Both ways in yield a DirectTarget or a
 * kInvalidArgument error with one of the fixed sentences below. Nothing is kept between calls.
 */
#include "core/connectivity/directconnect.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/connectivity/addrspublish.hpp"
#include "core/wire/connection.hpp"
#include "p2p/base/encoding.hpp"

namespace core {

namespace {

constexpr std::string_view kPasteFirst = "paste the other device's direct link first";
constexpr std::string_view kMalformed = "that direct link is malformed";
constexpr std::string_view kNoUsableAddress = "that direct link has no usable address";
constexpr std::string_view kNotLinkOrAddress = "that's not a valid direct link or address";
constexpr std::string_view kMissingDeviceId = "that address is missing the device id";

tl::unexpected<p2p::Error> invalid(std::string_view message) {
  return p2p::fail(p2p::ErrorKind::kInvalidArgument, std::string(message));
}

// Unlike std::isspace, this does not depend on the locale and accepts bytes above 0x7F, which may
// be negative as char.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text, so that text must outlive it. Input of white space
// alone becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

struct directPayload {
  std::string name;
  std::vector<std::string> addrs;
};

// Decodes the JSON payload with the usual rules of our framed messages: unknown keys are
// ignored, missing or null keys leave the field empty, a value of the wrong type fails.
std::optional<directPayload> decodePayload(const p2p::Bytes& json) {
  // The final false turns exceptions off, so bad JSON gives a discarded value to test for instead
  // of a throw.
  const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  directPayload payload;
  // A bare JSON null decodes to an empty payload, so parseLink reports it as having no usable
  // address, not as malformed.
  if (doc.is_null()) return payload;
  if (!doc.is_object()) return std::nullopt;
  // The id is checked for its type only and not stored; parseLink takes the device from the /p2p
  // part of the addresses.
  if (auto id = doc.find("id"); id != doc.end() && !id->is_null() && !id->is_string()) {
    return std::nullopt;
  }
  if (auto name = doc.find("name"); name != doc.end() && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    payload.name = name->get<std::string>();
  }
  if (auto addrs = doc.find("addrs"); addrs != doc.end() && !addrs->is_null()) {
    if (!addrs->is_array()) return std::nullopt;
    for (const auto& a : *addrs) {
      if (a.is_null()) continue;
      if (!a.is_string()) return std::nullopt;
      payload.addrs.push_back(a.get<std::string>());
    }
  }
  return payload;
}

p2p::Result<DirectTarget> parseLink(std::string_view encoded) {
  // Links get wrapped when pasted through mail or chat; line breaks are never part of
  // the base64 text.
  std::string compact;
  compact.reserve(encoded.size());
  for (char c : encoded) {
    if (c != '\r' && c != '\n') compact += c;
  }
  auto json = p2p::base64Decode(compact, p2p::Base64Alphabet::kUrl, false);
  if (!json) return invalid(kMalformed);
  auto payload = decodePayload(*json);
  if (!payload) return invalid(kMalformed);

  std::optional<p2p::PeerId> device;
  DirectTarget target;
  std::unordered_set<std::string> seen;
  for (const auto& text : payload->addrs) {
    auto addr = p2p::Multiaddr::parse(text);
    // An address that does not parse is skipped, so the others in the link still count; one that
    // parses but names no device rejects the whole link.
    if (!addr) continue;
    auto peer = addr->peerId();
    if (!peer) return invalid(kNoUsableAddress);
    if (!device) device = *peer;
    // The first parsable address fixes the device. With addresses of A, B and A again, both of A's
    // are kept and B's is dropped.
    if (*peer != *device) continue;
    p2p::Multiaddr transport = addr->withoutPeerId();
    // Duplicates are compared after the /p2p part is removed. A bare /p2p/<id> leaves nothing to
    // dial and is skipped, though it may already have set the device, hence the two conditions
    // after the loop.
    if (transport.empty() || !seen.insert(transport.toString()).second) continue;
    target.addrs.push_back(std::move(transport));
  }
  if (!device || target.addrs.empty()) return invalid(kNoUsableAddress);
  target.peer = std::move(*device);
  target.name = std::move(payload->name);
  return target;
}

}  // namespace

std::vector<std::string> reachableAddrs(std::span<const p2p::Multiaddr> publicIfaceAddrs,
                                        std::span<const p2p::Multiaddr> hostAddrs,
                                        const p2p::PeerId& self) {
  const std::string suffix = "/p2p/" + self.toBase58();
  // One budget serves both loops, so the interface addresses, taken first, leave only the
  // remaining room to the host's public ones.
  directBudget budget;
  std::unordered_set<std::string> taken;
  std::vector<std::string> out;
  auto add = [&](const p2p::Multiaddr& addr) {
    std::string text = addr.toString() + suffix;
    if (taken.insert(text).second) out.push_back(std::move(text));
  };
  for (const auto& addr : publicIfaceAddrs) {
    if (budget.take(addr)) add(addr);
  }
  for (const auto& addr : hostAddrs) {
    // Circuits are tested first and never reach budget.take, so they neither use up the budget nor
    // are limited by it.
    if (isRelayCircuit(addr)) {
      add(addr);
    } else if (isPublicAddr(addr) && budget.take(addr)) {
      add(addr);
    }
  }
  return out;
}

std::vector<std::string> bestDirectAddrs(std::span<const std::string> addrs) {
  std::vector<std::string> out(addrs.begin(), addrs.end());
  // The stable partition keeps the given order within both groups: tcp1, quic1, tcp2, quic2, quic3
  // becomes quic1, quic2, quic3, tcp1, tcp2, and the cut to four then drops tcp2. The match is on
  // the whole text, so a circuit address with "quic" in its relay part moves forward too.
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string& a) { return a.find("quic") != std::string::npos; });
  if (out.size() > kMaxDirectLinkAddrs) out.resize(kMaxDirectLinkAddrs);
  return out;
}

std::string encodeDirectLink(std::string_view peerB58, std::string_view name,
                             std::span<const std::string> addrs) {
  // ordered_json writes the keys in insertion order (id, name, addrs); the plain json type would
  // sort them.
  nlohmann::ordered_json payload;
  payload["id"] = std::string(peerB58);
  if (!name.empty()) payload["name"] = std::string(name);
  payload["addrs"] = nlohmann::ordered_json::array();
  for (const auto& a : addrs) payload["addrs"].push_back(a);
  // A device name that is not valid UTF-8 must not abort the link; its bad bytes become
  // U+FFFD as JSON encoders elsewhere do.
  const std::string json =
      payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return std::string(kDirectLinkPrefix) +
         p2p::base64Encode(p2p::asBytes(json), p2p::Base64Alphabet::kUrl, false);
}

std::optional<std::string> buildDirectLink(std::string_view peerB58, std::string_view name,
                                           std::span<const std::string> reachable) {
  const std::vector<std::string> addrs = bestDirectAddrs(reachable);
  if (addrs.empty()) return std::nullopt;
  return encodeDirectLink(peerB58, name, addrs);
}

p2p::Result<DirectTarget> parseDirectLink(std::string_view text) {
  text = trim(text);
  if (text.empty()) return invalid(kPasteFirst);
  // The prefix is matched exactly, including case, and only after trimming; text without it falls
  // through to the multiaddr parser.
  if (text.starts_with(kDirectLinkPrefix)) return parseLink(text.substr(kDirectLinkPrefix.size()));

  auto addr = p2p::Multiaddr::parse(text);
  if (!addr) return invalid(kNotLinkOrAddress);
  auto peer = addr->peerId();
  if (!peer) return invalid(kMissingDeviceId);
  DirectTarget target;
  target.peer = std::move(*peer);
  // A bare /p2p/<id> names the device without an address; the dial then relies on
  // what the address book already knows.
  if (p2p::Multiaddr transport = addr->withoutPeerId(); !transport.empty()) {
    target.addrs.push_back(std::move(transport));
  }
  return target;
}

}  // namespace core
