// Which relays this node reserves with. Own relays come from PYLON_RELAY_ADDRS or, without
// it, from the list the rendezvous broker serves (kept in "relays.txt" of the state
// directory); no relay is built into the program. Public relays, found in the DHT routing
// table, are a fallback only while no own relay is known, and not before the broker has
// answered or 90 s have passed since start.
//
// The served list and the broker-answered flag are process-wide cells: thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

inline constexpr std::string_view kRelayAddrsEnv = "PYLON_RELAY_ADDRS";
inline constexpr std::string_view kServedRelaysFile = "relays.txt";
inline constexpr std::chrono::seconds kPublicRelayDelay{90};
inline constexpr size_t kMaxPublicRelays = 2;

struct RelayInfo {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;  // in list order
};

// Loads "relays.txt" of `stateDir` when it exists and is not blank.
void LoadServedRelays(const std::filesystem::path& stateDir);
// Stores a new served list (trimmed) and writes it to "relays.txt" (0600) when `stateDir` is
// not empty; a write error is ignored. False (and the old list kept) when the text is blank,
// unchanged or names no usable relay.
bool SetServedRelays(const std::filesystem::path& stateDir, std::string_view text);
// The trimmed environment variable when not blank, else the served list.
std::string relayAddrsRaw();
// The relays of a list text: one entry per peer ID, in order of first appearance, with all of
// its addresses (each once); entries that are not a multiaddr ending in /p2p/<id> are skipped.
std::vector<RelayInfo> parseRelayList(std::string_view text);
std::vector<RelayInfo> staticRelayInfos();
std::vector<p2p::PeerId> staticRelayIds();
// "[" + last eight characters of each entry's peer ID + "]", or "none".
std::string shortRelayList(std::string_view text);
// The relays (once each) of the circuit addresses that are not among `own`.
std::vector<p2p::PeerId> publicRelaysToDrop(std::span<const p2p::Multiaddr> circuits,
                                            std::span<const RelayInfo> own);

void markBrokerAnswered();
bool brokerAnswered();

// For tests: empties the served list and clears the broker-answered flag.
void resetRelayCellsForTest();

}  // namespace core
