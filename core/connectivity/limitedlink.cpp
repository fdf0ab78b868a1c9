/*
 * Decides whether traffic may use a relay circuit that is the only live link, and builds the texts
 * that go with the decision. A caller turns a device's connections into a link mode, passes it
 * with the traffic class and size to the decision, then either opens the stream with the returned
 * permission reason or builds a refusal error from the sentence. The key and line builders serve
 * the log for both outcomes. No state is kept here, so muting and sending are left to the caller.
 */
#include "core/connectivity/limitedlink.hpp"

#include "core/base/format.hpp"
#include "core/wire/connection.hpp"

namespace core {

namespace {

// 98304 / 1024 = 96, so the log's figure follows the cap if that changes.
constexpr int kLimitedItemCapKB = static_cast<int>(kLimitedItemCap / 1024);

// The class is part of the key, so muting a peer's clipboard refusals leaves its transfer refusals
// audible; the prefix separates refusing, carrying and serving in the same way.
std::string throttleKey(std::string_view prefix, trafficClass cls, std::string_view peerB58) {
  std::string key(prefix);
  key += '|';
  key += trafficClassText(cls);
  key += '|';
  key += peerB58;
  return key;
}

}  // namespace

std::string_view trafficClassText(trafficClass cls) {
  switch (cls) {
    case trafficClass::kPresence:
      return "presence";
    case trafficClass::kPairing:
      return "pairing";
    case trafficClass::kClipboard:
      return "clipboard";
    case trafficClass::kMetadata:
      return "metadata";
    case trafficClass::kTransfer:
      return "transfer";
    case trafficClass::kShares:
      return "shares";
  }
  return "unknown";
}

LinkMode linkModeOf(std::span<const p2p::ConnectionInfo> conns) {
  // Tested first because one usable connection outweighs any number of limited ones beside it.
  if (hasUsableConn(conns)) return LinkMode::kUsable;
  return liveConns(conns).empty() ? LinkMode::kNone : LinkMode::kLimitedOnly;
}

LimitedDecision decideLimited(LinkMode mode, trafficClass cls, int64_t size) {
  // Without a limited-only link the stack picks a usable connection or dials a new one;
  // nothing needs deciding.
  if (mode != LinkMode::kLimitedOnly) return {true, false, {}};
  auto withPermission = [cls] {
    return LimitedDecision{
        true, true,
        "pylon: " + std::string(trafficClassText(cls)) + " over a relay-only (limited) link"};
  };
  switch (cls) {
    case trafficClass::kPresence:
    case trafficClass::kPairing:
      return withPermission();
    case trafficClass::kClipboard:
    case trafficClass::kMetadata:
      // The cap is inclusive: 98304 bytes pass and 98305 are refused. The empty decision relies on
      // allowed defaulting to false.
      if (size > kLimitedItemCap) return {};
      return withPermission();
    case trafficClass::kTransfer:
    case trafficClass::kShares:
      return {};
  }
  // A class this build does not know is refused: a relay circuit is the wrong place to
  // find out how much it carries.
  return {};
}

std::string limitedRefusalSentence(trafficClass cls, std::string_view deviceLabel) {
  // Stays in place for classes refused over their size, such as a large clipboard item.
  std::string_view what = "this much";
  if (cls == trafficClass::kTransfer) what = "a file transfer";
  if (cls == trafficClass::kShares) what = "shared folders";
  const std::string_view label = deviceLabel.empty() ? "that device" : deviceLabel;
  return formatf(
      "Only a relay link is available to %s right now, and it can't carry %s. Put both "
      "devices on the same network, or wait for a direct link.",
      label, what);
}

// Upper bounds are exclusive, so 1024 bytes reads "<16K". A clipboard item just over the cap, at
// 98305 bytes, reads "<1M".
std::string_view limitedSizeBucket(int64_t size) {
  if (size <= 0) return "-";
  if (size < 1024) return "<1K";
  if (size < 16384) return "<16K";
  if (size < 1048576) return "<1M";
  return ">=1M";
}

p2p::Error relayOnlySentinel() { return p2p::Error(p2p::ErrorKind::kLimited, "relay-only link"); }

p2p::Error makeLimitedError(std::string sentence) {
  return p2p::Error::wrap(p2p::ErrorKind::kLimited, std::move(sentence), relayOnlySentinel());
}

// These are the two classes decideLimited refuses by name whatever their size; keep both places in
// step.
bool refusesInboundOnLimited(trafficClass cls) {
  return cls == trafficClass::kShares || cls == trafficClass::kTransfer;
}

std::string limitedRefusalKey(trafficClass cls, std::string_view peerB58) {
  return throttleKey("limited-refuse", cls, peerB58);
}

std::string limitedCarryKey(trafficClass cls, std::string_view peerB58) {
  return throttleKey("limited-carry", cls, peerB58);
}

std::string limitedServeKey(trafficClass cls, std::string_view peerB58) {
  return throttleKey("limited-serve", cls, peerB58);
}

std::string limitedRefusalLine(std::string_view peerShort, trafficClass cls, int64_t size,
                               std::string_view sentence) {
  const std::string_view kind = trafficClassText(cls);
  return formatf(
      "limited: refused peer=%s kind=%s size=%s max=%dKB — %s (further %s refusals for this "
      "device muted %s)",
      peerShort, kind, limitedSizeBucket(size), kLimitedItemCapKB, sentence, kind,
      formatDuration(kLimitedRefusalMute));
}

std::string limitedCarryLine(std::string_view peerShort, trafficClass cls) {
  return formatf("limited: carrying peer=%s kind=%s over a relay-only link (cap %dKB per item)",
                 peerShort, trafficClassText(cls), kLimitedItemCapKB);
}

std::string limitedInboundRefusalLine(std::string_view peerShort, trafficClass cls) {
  return formatf(
      "limited: refused peer=%s kind=%s inbound — the only link to this device is a capped "
      "relay circuit (muted %s)",
      peerShort, trafficClassText(cls), formatDuration(kLimitedServeMute));
}

}  // namespace core
