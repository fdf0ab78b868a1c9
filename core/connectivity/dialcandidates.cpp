/*
 * Decides which addresses of a device to dial and in what order, then explains the outcome in
 * single log lines. Selection filters, limits per host, ranks and cuts the list; the result can be
 * split into batches that share a time budget. After a failed dial, the addresses that can be
 * blamed are extracted in the form the failure counter takes, which reports those that failed too
 * often. That counter holds the one lasting state here and takes no lock, so its callers must not
 * use it concurrently.
 */
#include "core/connectivity/dialcandidates.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/base/format.hpp"
#include "core/wire/connection.hpp"
#include "p2p/host/dial_error.hpp"

namespace core {

namespace {

constexpr size_t kMaxRenderedErrors = 6;
// Limits in bytes for oneLine, which adds an ellipsis of three more bytes when it cuts.
constexpr size_t kMaxCauseBytes = 120;
constexpr size_t kMaxErrorBytes = 240;
constexpr size_t kMaxListedAddrs = 6;
// The longest UTF-8 sequence is four bytes, so a cut never needs to back off further.
constexpr size_t kMaxUtf8Continuation = 3;

// Spelled out instead of std::isspace, which depends on the locale and is undefined for negative
// char values, as UTF-8 bytes are where char is signed.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Continuation bytes have the form 10xxxxxx: 0xA6 & 0xC0 is 0x80, while the lead byte 0xE2 gives
// 0xC0.
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string renderCause(std::string_view cause) {
  if (cause.empty()) return "-";
  std::string text = oneLine(cause, kMaxCauseBytes);
  // Tests the original cause, since the shortened text may have lost the telling phrase.
  if (localDialLimit(cause)) text = "local-dial-limit: " + text;
  return text;
}

}  // namespace

// Lower ranks are dialled first: public IPv6, other public addresses, non-public ones, relay
// circuits. Circuits are tested first because the relay's own address in them may well be public.
int candidateRank(const p2p::Multiaddr& addr) {
  if (isRelayCircuit(addr)) return 3;
  if (!isPublicAddr(addr)) return 2;
  return addr.has(p2p::proto::kIp6) ? 0 : 1;
}

// Decides which failures make it into the few that are rendered, most telling first. Unlike
// candidateRank it does not separate IPv6 from IPv4, and it puts private addresses ahead of
// loopback.
int dialErrorRank(const p2p::Multiaddr& addr) {
  if (addr.empty()) return 4;
  if (isRelayCircuit(addr)) return 3;
  if (auto ip = addr.firstIp(); ip && (ip->isLoopback() || ip->isUnspecified())) return 2;
  if (isPublicAddr(addr)) return 0;
  if (isPrivateAddr(addr)) return 1;
  return 2;
}

// The port is left out, so all TCP ports of one IPv4 host share the key "4/<ip>/tcp", and its QUIC
// ports share "4/<ip>/quic". An address without any listed host part is its own key.
std::string dialHostKey(const p2p::Multiaddr& addr) {
  const std::string family = addr.has(p2p::proto::kQuicV1) ? "quic" : "tcp";
  struct HostKind {
    uint32_t code;
    const char* prefix;
  };
  static constexpr HostKind kKinds[] = {
      {p2p::proto::kIp6, "6/"},  {p2p::proto::kIp4, "4/"}, {p2p::proto::kDns4, "d/"},
      {p2p::proto::kDns6, "d/"}, {p2p::proto::kDns, "d/"},
  };
  for (const auto& kind : kKinds) {
    if (auto value = addr.valueOf(kind.code)) return kind.prefix + *value + "/" + family;
  }
  return addr.toString();
}

std::string candidateSet::mix() const {
  // ip6 and ip4 may add up to less than the number tried, as non-public addresses and circuits are
  // in neither.
  std::string line =
      formatf("%d addr → %d tried: ip6=%d ip4=%d", considered, addrs.size(), ip6, ip4);
  if (dropped > 0) line += formatf(", dropped %d same-host/stale", dropped);
  return line;
}

// On return, considered equals addrs.size() plus dropped. Undialable, excluded and repeated
// addresses are skipped before counting and appear in none of the three.
candidateSet selectCandidates(std::span<const p2p::Multiaddr> addrs, bool allowCircuits) {
  candidateSet set;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, size_t> perHost;
  for (const auto& addr : addrs) {
    if (addr.empty() || !remoteDialable(addr)) continue;
    if (!allowCircuits && isRelayCircuit(addr)) continue;
    if (!seen.insert(addr.toString()).second) continue;
    ++set.considered;
    // The per-host limit applies in the caller's order, before ranking, so the addresses listed
    // first for a host are the ones that stay.
    size_t& kept = perHost[dialHostKey(addr)];
    if (kept < kMaxCandidatesPerHost) {
      ++kept;
      set.addrs.push_back(addr);
    } else {
      ++set.dropped;
    }
  }
  std::vector<std::pair<int, p2p::Multiaddr>> ranked;
  ranked.reserve(set.addrs.size());
  // Passing addr to both arguments is fine: std::move is a mere cast, and the address is moved
  // from once the rank has been computed.
  for (auto& addr : set.addrs) ranked.emplace_back(candidateRank(addr), std::move(addr));
  // Stable, so the caller's order survives within a rank. Circuits sort last and are thus the
  // first to fall to the cut below.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ranked.size() > kMaxCandidates) {
    set.dropped += static_cast<int>(ranked.size() - kMaxCandidates);
    ranked.resize(kMaxCandidates);
  }
  set.addrs.clear();
  for (auto& [rank, addr] : ranked) {
    // Counted after the cut, so the figures describe what is actually tried.
    if (rank == 0) ++set.ip6;
    if (rank == 1) ++set.ip4;
    set.addrs.push_back(std::move(addr));
  }
  return set;
}

std::vector<std::vector<p2p::Multiaddr>> dialBatches(std::span<const p2p::Multiaddr> candidates) {
  std::vector<std::vector<p2p::Multiaddr>> batches;
  for (size_t i = 0; i < candidates.size(); i += kDialBatchSize) {
    // The last batch takes the remainder: with a batch size of 4, ten candidates would give 4, 4
    // and 2. No candidates give no batches.
    const size_t n = std::min(kDialBatchSize, candidates.size() - i);
    auto batch = candidates.subspan(i, n);
    batches.emplace_back(batch.begin(), batch.end());
  }
  return batches;
}

// Nine seconds over three batches give three each, unless kMinBatchTimeout is larger. When that
// minimum applies, the batches together can run longer than `total`. Zero batches would divide by
// zero, hence the separate case.
std::chrono::nanoseconds perBatchTimeout(std::chrono::nanoseconds total, size_t batches) {
  const std::chrono::nanoseconds share =
      batches == 0 ? total : total / static_cast<std::chrono::nanoseconds::rep>(batches);
  return std::max<std::chrono::nanoseconds>(share, kMinBatchTimeout);
}

std::string formatDialErrors(const p2p::Error* err) {
  if (err == nullptr) return {};
  const p2p::DialErrorDetail* detail = p2p::dialErrorDetail(*err);
  if (detail == nullptr || detail->addrErrors.empty()) {
    return "err=" + oneLine(err->message(), kMaxErrorBytes);
  }
  std::vector<const p2p::AddrDialError*> sorted;
  sorted.reserve(detail->addrErrors.size());
  for (const auto& e : detail->addrErrors) sorted.push_back(&e);
  // Sorts pointers to avoid copying the errors; they point into `err`, which outlives this call.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return dialErrorRank(a->addr) < dialErrorRank(b->addr);
  });
  std::string items;
  const size_t rendered = std::min(sorted.size(), kMaxRenderedErrors);
  for (size_t i = 0; i < rendered; ++i) {
    if (i > 0) items += "; ";
    items += formatf("%s → %s", sorted[i]->addr.toString(), renderCause(sorted[i]->cause));
  }
  const std::string cause = detail->cause.empty() ? "-" : oneLine(detail->cause, kMaxCauseBytes);
  std::string line = formatf("cause=%s errors=[%s]", cause, items);
  // Includes addresses the dialler skipped: 9 errors and 2 skipped with 6 rendered give "(+5
  // more)".
  const size_t more = detail->addrErrors.size() + detail->skipped - rendered;
  if (more > 0) line += formatf(" (+%d more)", more);
  return line;
}

std::string formatDialErrors(const std::optional<p2p::Error>& err) {
  return formatDialErrors(err ? &*err : nullptr);
}

// Trims the ends and turns each run of whitespace, line breaks included, into one space. A `max`
// of 0 means no limit.
std::string oneLine(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max > 0 ? max + 8 : text.size()));
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !isAsciiSpace(text[i])) ++i;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
    // Nothing past the cut is kept, so stop copying once it is certain to happen.
    if (max > 0 && out.size() > max + kMaxUtf8Continuation) break;
  }
  if (max == 0 || out.size() <= max) return out;
  // Steps back while the first byte to be cut is a continuation byte, so no character is split.
  // "abcé" is 5 bytes; with max 4, out[4] is the second byte of é, the cut moves to 3 and the
  // result is "abc…".
  size_t cut = max;
  for (size_t back = 0; back < kMaxUtf8Continuation && cut > 0 && isUtf8Continuation(out[cut]);
       ++back) {
    --cut;
  }
  // A longer run of continuation bytes is not UTF-8 at all; cut it where the limit says.
  if (isUtf8Continuation(out[cut])) cut = max;
  out.resize(cut);
  out += "…";
  return out;
}

// Recognises by wording, case-sensitively, failures caused by this side's own limits, which say
// nothing about the address.
bool localDialLimit(std::string_view text) {
  return text.find("rate limit exceeded") != std::string_view::npos ||
         text.find("resource limit exceeded") != std::string_view::npos ||
         text.find("cannot reserve") != std::string_view::npos;
}

std::vector<p2p::Multiaddr> perAddrFailures(const p2p::Error& err) {
  std::vector<p2p::Multiaddr> failed;
  const p2p::DialErrorDetail* detail = p2p::dialErrorDetail(err);
  if (detail == nullptr) return failed;
  for (const auto& e : detail->addrErrors) {
    // Addresses without a cause or stopped by a local limit are left out, so they do not move
    // towards being stale.
    if (!e.cause.empty() && !localDialLimit(e.cause)) failed.push_back(e.addr);
  }
  return failed;
}

std::string addrMix(std::span<const p2p::Multiaddr> addrs) {
  int circuit = 0, ip4 = 0, ip6 = 0, dns = 0;
  for (const auto& addr : addrs) {
    // Tested first so that a circuit is not counted under its relay's IP. Whatever has no IP part
    // counts as dns. One circuit, two IPv4, one IPv6 and one DNS address give "5 addr: direct=4
    // (ip4=2 ip6=1 dns=1) circuit=1".
    if (isRelayCircuit(addr)) {
      ++circuit;
    } else if (addr.has(p2p::proto::kIp4)) {
      ++ip4;
    } else if (addr.has(p2p::proto::kIp6)) {
      ++ip6;
    } else {
      ++dns;
    }
  }
  std::string line = formatf("%d addr: direct=%d (ip4=%d ip6=%d", addrs.size(),
                             addrs.size() - static_cast<size_t>(circuit), ip4, ip6);
  if (dns > 0) line += formatf(" dns=%d", dns);
  line += formatf(") circuit=%d", circuit);
  return line;
}

std::string boundedAddrs(std::span<const p2p::Multiaddr> addrs) {
  std::string out = "[";
  const size_t shown = std::min(addrs.size(), kMaxListedAddrs);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += addrs[i].toString();
  }
  out += ']';
  // Eight addresses print six, then "(+2)".
  if (addrs.size() > shown) out += formatf("(+%d)", addrs.size() - shown);
  return out;
}

std::string dialOutcomeLine(const p2p::Error* err, std::span<const p2p::ConnectionInfo> conns) {
  if (err != nullptr) return "FAILED " + formatDialErrors(err);
  // A named local because `best` may point into it and is read until the end.
  const std::vector<p2p::ConnectionInfo> live = liveConns(conns);
  const p2p::ConnectionInfo* best = bestConn(live);
  if (best == nullptr) return "CONNECTED (link already gone)";
  std::string transport = transportName(best->remote);
  if (transport.empty()) transport = "-";
  std::string line = formatf("CONNECTED via %s limited=%v transport=%s", best->remote.toString(),
                             best->limited, transport);
  if (best->limited) {
    line += " (limited relay circuit — carries no Pylon data; next pass tries a direct upgrade)";
  }
  return line;
}

std::string staleAddrsLine(std::string_view peerShort, std::span<const p2p::Multiaddr> stale) {
  return formatf(
      "reconnect: peer=%s dropped %d stale address(es) after %d failed dials each (%s) — "
      "re-added the moment the device publishes them again",
      peerShort, stale.size(), AddrFailureCounter::kStaleAfterFailures, boundedAddrs(stale));
}

std::vector<p2p::Multiaddr> AddrFailureCounter::note(const p2p::PeerId& peer,
                                                     std::span<const p2p::Multiaddr> failed,
                                                     std::span<const p2p::Multiaddr> live) {
  std::vector<p2p::Multiaddr> stale;
  // Returning here keeps fails_[peer] below from creating an empty record.
  if (failed.empty()) return stale;
  std::unordered_set<std::string> skip;
  // Starting the set with the live addresses makes the loop pass over them: their failure is not
  // counted now, though an earlier count stays.
  for (const auto& addr : live) skip.insert(addr.toString());
  auto& counts = fails_[peer];
  for (const auto& addr : failed) {
    std::string text = addr.toString();
    // One dial fails an address once, however often the stack listed it.
    if (!skip.insert(text).second) continue;
    auto it = counts.try_emplace(std::move(text), 0).first;
    // A stale address is reported once and its count removed, so if it is published again it
    // starts from zero.
    if (++it->second >= kStaleAfterFailures) {
      counts.erase(it);
      stale.push_back(addr);
    }
  }
  // `counts` refers into the erased element and must not be used after this.
  if (counts.empty()) fails_.erase(peer);
  return stale;
}

void AddrFailureCounter::clear(const p2p::PeerId& peer) { fails_.erase(peer); }

void AddrFailureCounter::clearAll() { fails_.clear(); }

// Also 0 right after note() has reported the address as stale. Looks up with find, so asking adds
// no records.
int AddrFailureCounter::failures(const p2p::PeerId& peer, const p2p::Multiaddr& addr) const {
  auto it = fails_.find(peer);
  if (it == fails_.end()) return 0;
  auto count = it->second.find(addr.toString());
  return count == it->second.end() ? 0 : count->second;
}

}  // namespace core
