/*
 * Decides which relay list is in force and turns it into relays with their addresses. A list comes
 * from the state file at start or from the broker, and relayAddrsRaw lets the environment variable
 * outrank both. staticRelayInfos parses that text anew on each call, so a changed list takes
 * effect without a cache to refresh. `servedMu` guards the stored text; parseRelayList takes no
 * lock, which lets SetServedRelays call it while holding the mutex.
 */
#include "core/connectivity/relays.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/statefile.hpp"
#include "core/base/text.hpp"

namespace core {
namespace {

std::mutex servedMu;
std::string served;  // guarded by servedMu
// Atomic and apart from servedMu, so asking whether the broker has answered never waits for the
// list.
std::atomic<bool> answered{false};

std::string lastEight(const std::string& s) { return s.size() > 8 ? s.substr(s.size() - 8) : s; }

// The relay peer ID text of a circuit address: between the last "/p2p/" before
// "/p2p-circuit" and "/p2p-circuit".
std::optional<std::string> relayIdText(const p2p::Multiaddr& a) {
  const std::string t = a.toString();
  const size_t circ = t.find("/p2p-circuit");
  if (circ == std::string::npos) return std::nullopt;
  // The search runs backwards from the circuit part, so the target's ID after it is not picked up:
  // ".../p2p/X/p2p-circuit/p2p/Y" gives X. The 5 below is the length of "/p2p/".
  const size_t p = t.rfind("/p2p/", circ);
  if (p == std::string::npos) return std::nullopt;
  return t.substr(p + 5, circ - p - 5);
}

}  // namespace

// A missing or blank file leaves the list in memory as it was.
void LoadServedRelays(const std::filesystem::path& stateDir) {
  std::ifstream in(stateDir / kServedRelaysFile);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text(trimSpace(ss.str()));
  if (text.empty()) return;
  std::lock_guard lock(servedMu);
  served = text;
}

// True means the list changed. The file is written after the lock is released, so readers do not
// wait for the disk, and a failed write does not alter the result.
bool SetServedRelays(const std::filesystem::path& stateDir, std::string_view text) {
  const std::string t(trimSpace(text));
  {
    std::lock_guard lock(servedMu);
    // A list without one usable relay is not taken: it would only hide the last good one.
    if (t.empty() || t == served || parseRelayList(t).empty()) return false;
    served = t;
  }
  if (!stateDir.empty()) {
    // Best effort: the list is asked for again at the next report.
    (void)writeFileAtomic((stateDir / kServedRelaysFile).string(), t + "\n", 0600);
  }
  return true;
}

std::string relayAddrsRaw() {
  // The name is copied into a string because getenv needs a terminating zero. A variable holding
  // only blanks counts as unset.
  if (const char* env = std::getenv(std::string(kRelayAddrsEnv).c_str())) {
    const std::string t(trimSpace(env));
    if (!t.empty()) return t;
  }
  std::lock_guard lock(servedMu);
  return served;
}

// Splits at commas and merges entries by peer ID, in order of first mention: two addresses ending
// in the same ID give one relay with two addresses. Entries that do not parse or have no ID are
// skipped without failing the rest.
std::vector<RelayInfo> parseRelayList(std::string_view text) {
  std::vector<RelayInfo> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto entry = trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    auto ma = p2p::Multiaddr::parse(entry);
    if (!ma) continue;
    auto id = ma->peerId();
    if (!id) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const RelayInfo& r) { return r.id == *id; });
    if (it == out.end()) {
      out.push_back({*id, {}});
      // push_back may move the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    auto addr = ma->withoutPeerId();
    // An entry that is only an ID still leaves its relay in the list, without an address from it.
    if (addr.empty() || std::find(it->addrs.begin(), it->addrs.end(), addr) != it->addrs.end()) {
      continue;
    }
    it->addrs.push_back(std::move(addr));
  }
  return out;
}

std::vector<RelayInfo> staticRelayInfos() { return parseRelayList(relayAddrsRaw()); }

std::vector<p2p::PeerId> staticRelayIds() {
  std::vector<p2p::PeerId> out;
  for (auto& r : staticRelayInfos()) out.push_back(std::move(r.id));
  return out;
}

std::string shortRelayList(std::string_view text) {
  const auto relays = parseRelayList(text);
  if (relays.empty()) return "none";
  std::string out = "[";
  for (size_t i = 0; i < relays.size(); ++i) {
    if (i > 0) out += ' ';
    out += lastEight(relays[i].id.toBase58());
  }
  return out + "]";
}

std::vector<p2p::PeerId> publicRelaysToDrop(std::span<const p2p::Multiaddr> circuits,
                                            std::span<const RelayInfo> own) {
  std::vector<p2p::PeerId> out;
  for (const auto& a : circuits) {
    auto text = relayIdText(a);
    if (!text) continue;
    auto id = p2p::PeerId::parse(*text);
    if (!id) continue;
    const bool ours =
        std::any_of(own.begin(), own.end(), [&](const RelayInfo& r) { return r.id == *id; });
    // Several circuits may run through one relay; it is returned once, and our own relays never.
    if (ours || std::find(out.begin(), out.end(), *id) != out.end()) continue;
    out.push_back(*id);
  }
  return out;
}

void markBrokerAnswered() { answered = true; }
bool brokerAnswered() { return answered; }

void resetRelayCellsForTest() {
  std::lock_guard lock(servedMu);
  served.clear();
  answered = false;
}

}  // namespace core
