// Which of a device's known addresses are worth dialling, in which order and batches;
// how a dial error becomes one bounded log line; and the per-address failure counter
// that retires addresses which keep failing.
//
// All free functions are pure and thread-safe. AddrFailureCounter is a plain value with
// no lock of its own: the node keeps it inside its reconnect bookkeeping and touches it
// only under that record's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/connection_info.hpp"

namespace core {

// The dial order of an address: 0 public IPv6, 1 public IPv4 or DNS name, 2 anything
// else that is not a relay circuit, 3 relay circuit.
int candidateRank(const p2p::Multiaddr& addr);

// The order of per-address errors in log lines: 0 public, 1 private, 2 loopback,
// unspecified or other, 3 relay circuit, 4 empty address.
int dialErrorRank(const p2p::Multiaddr& addr);

// The host and transport family of an address ("4/1.2.3.4/tcp", "6/2001:db8::1/quic",
// "d/example.com/tcp"), or its whole text when it names no host.
std::string dialHostKey(const p2p::Multiaddr& addr);

inline constexpr size_t kMaxCandidates = 8;
inline constexpr size_t kMaxCandidatesPerHost = 2;

struct candidateSet {
  std::vector<p2p::Multiaddr> addrs;  // in dial order
  int dropped = 0;                    // left out for the per-host limit or the overall cap
  int considered = 0;                 // unique dialable addresses looked at
  int ip6 = 0;                        // kept addresses of rank 0
  int ip4 = 0;                        // kept addresses of rank 1

  // "10 addr → 8 tried: ip6=0 ip4=8, dropped 2 same-host/stale"
  std::string mix() const;
};

// Picks the addresses to dial: dialable ones only, relay circuits only when allowed,
// each text once, at most two per host key, sorted by candidateRank (stable), at most 8.
candidateSet selectCandidates(std::span<const p2p::Multiaddr> addrs, bool allowCircuits);

inline constexpr size_t kDialBatchSize = 6;
inline constexpr std::chrono::seconds kMinBatchTimeout{6};
// The error text of a dial with no candidate at all.
inline constexpr std::string_view kNoDialableAddress = "no dialable address";

// Consecutive batches of kDialBatchSize candidates (the last one may be shorter).
std::vector<std::vector<p2p::Multiaddr>> dialBatches(std::span<const p2p::Multiaddr> candidates);

// The share of `total` each batch gets, never below kMinBatchTimeout.
std::chrono::nanoseconds perBatchTimeout(std::chrono::nanoseconds total, size_t batches);

// One bounded line describing a dial error; empty for no error. An error carrying
// per-address detail (p2p::makeDialError) renders as
// "cause=… errors=[addr → cause; …] (+N more)", any other as "err=" and its message.
std::string formatDialErrors(const p2p::Error* err);
std::string formatDialErrors(const std::optional<p2p::Error>& err);

// Collapses runs of ASCII white space to single spaces and trims both ends. When `max` is
// above zero and the result is longer than `max` bytes it is cut and "…" is appended;
// the cut backs off to the start of a UTF-8 sequence so the line stays valid UTF-8.
std::string oneLine(std::string_view text, size_t max);

// True when the text names a local dial or resource limit, which says nothing about the
// address that hit it.
bool localDialLimit(std::string_view text);

// The addresses of a dial error that really failed, in the stack's order: those with a
// cause that is not a local limit. Empty for an error without per-address detail.
std::vector<p2p::Multiaddr> perAddrFailures(const p2p::Error& err);

// "5 addr: direct=4 (ip4=2 ip6=1 dns=1) circuit=1"; " dns=N" only when N > 0.
std::string addrMix(std::span<const p2p::Multiaddr> addrs);

// "[a b c d e f](+2)": the first six addresses, then how many were left out.
std::string boundedAddrs(std::span<const p2p::Multiaddr> addrs);

// "FAILED …" with the dial error line, or "CONNECTED via …" describing the best of the
// device's live connections after a successful dial.
std::string dialOutcomeLine(const p2p::Error* err, std::span<const p2p::ConnectionInfo> conns);

// The info line written after addresses were retired by AddrFailureCounter.
std::string staleAddrsLine(std::string_view peerShort, std::span<const p2p::Multiaddr> stale);

// Consecutive failed dials per device and address. An address that fails
// kStaleAfterFailures dials in a row is reported stale (and its counter removed); a
// successful dial of the device clears all its counters.
//
// Not synchronised: the owner holds its own lock around every call.
class AddrFailureCounter {
 public:
  static constexpr int kStaleAfterFailures = 3;

  // Counts one failed dial of each address in `failed` (each at most once per call),
  // except those in `live`, the remote addresses of the device's live connections: an
  // address in use is not broken, whatever the dial reported. Returns the addresses
  // that reached the threshold now, in the order of `failed`.
  std::vector<p2p::Multiaddr> note(const p2p::PeerId& peer, std::span<const p2p::Multiaddr> failed,
                                   std::span<const p2p::Multiaddr> live);
  // Forgets the device's counters (after a successful dial).
  void clear(const p2p::PeerId& peer);
  // Forgets every counter (after a network change).
  void clearAll();
  // The current count of one address; 0 when none.
  int failures(const p2p::PeerId& peer, const p2p::Multiaddr& addr) const;

 private:
  std::unordered_map<p2p::PeerId, std::unordered_map<std::string, int>> fails_;
};

}  // namespace core
