/*
 * Implements the throttles, holds and backoffs as short look-ups and updates of per-device maps,
 * each done under one hold of `mu`. A missing entry is the normal state (no hold, no failures,
 * nothing running), so success erases entries and a reset clears the maps. registerDue and
 * upgradeDue only compare the time with a deadline that noteAbsent and upgradeFailed set. `mu` is
 * not recursive, so the methods must not call one another. Callers pass the time in.
 */
#include "core/connectivity/reconnect_state.hpp"

#include <algorithm>

namespace core {

namespace {

using namespace std::chrono_literals;

constexpr reconnectState::Duration kMaxUpgradeWait = 600s;

// noteAbsent raises the count before asking, so 1 is the first absence and costs no wait.
reconnectState::Duration absentHold(int reads) {
  switch (reads) {
    case 0:
    case 1:
      return 0s;
    case 2:
      return 40s;
    case 3:
      return 120s;
    default:
      return 300s;
  }
}

}  // namespace

// Emptying the map loses older reasons, and takeLocalClose then returns an empty text for those
// connections.
void reconnectState::markLocalClose(uint64_t connId, std::string reason) {
  std::lock_guard lock(mu);
  if (localClose.size() > kMaxLocalCloseMarks) localClose.clear();
  localClose[connId] = std::move(reason);
}

std::string reconnectState::takeLocalClose(uint64_t connId) {
  std::lock_guard lock(mu);
  auto it = localClose.find(connId);
  if (it == localClose.end()) return {};
  std::string r = std::move(it->second);
  localClose.erase(it);
  return r;
}

// Checks and marks in one step, so of two callers at once only one gets true. That caller must
// call end.
bool reconnectState::begin(const p2p::PeerId& peer) {
  std::lock_guard lock(mu);
  return inflight.insert(peer).second;
}

void reconnectState::end(const p2p::PeerId& peer) {
  std::lock_guard lock(mu);
  inflight.erase(peer);
}

bool reconnectState::mdnsDialDue(const p2p::PeerId& peer, Clock::time_point now) {
  std::lock_guard lock(mu);
  auto it = mdnsDialAt.find(peer);
  // A refusal leaves the stored time alone, so frequent sightings cannot put the dial off for
  // ever: after a dial at 0 s, sightings at 5 s and 10 s are refused and one at 15 s passes.
  if (it != mdnsDialAt.end() && now - it->second < kMdnsDialEvery) return false;
  mdnsDialAt[peer] = now;
  return true;
}

void reconnectState::noteDial(const p2p::PeerId& peer, dialNote note, Clock::time_point now) {
  note.at = now;
  std::lock_guard lock(mu);
  lastDial[peer] = std::move(note);
}

reconnectState::RegisterCheck reconnectState::registerDue(const p2p::PeerId& peer,
                                                          Clock::time_point now) {
  std::lock_guard lock(mu);
  RegisterCheck c;
  if (auto it = absentReads.find(peer); it != absentReads.end()) c.reads = it->second;
  // Only the deadline decides; the count is reported even when the hold is over, and the next
  // noteAbsent builds on it.
  if (auto it = registerNext.find(peer); it != registerNext.end() && now < it->second) {
    c.due = false;
    c.wait = it->second - now;
  }
  return c;
}

std::pair<reconnectState::Duration, int> reconnectState::noteAbsent(const p2p::PeerId& peer,
                                                                   Clock::time_point now) {
  std::lock_guard lock(mu);
  const int reads = ++absentReads[peer];
  const Duration hold = absentHold(reads);
  if (hold <= Duration::zero()) {
    registerNext.erase(peer);
  } else {
    registerNext[peer] = now + hold;
  }
  return {hold, reads};
}

void reconnectState::notePresent(const p2p::PeerId& peer) {
  std::lock_guard lock(mu);
  absentReads.erase(peer);
  registerNext.erase(peer);
}

void reconnectState::resetPresence() {
  std::lock_guard lock(mu);
  absentReads.clear();
  registerNext.clear();
}

std::pair<bool, int> reconnectState::upgradeDue(const p2p::PeerId& peer, bool forced,
                                                Clock::time_point now) {
  std::lock_guard lock(mu);
  int fails = 0;
  if (auto it = upFails.find(peer); it != upFails.end()) fails = it->second;
  if (!forced) {
    if (auto it = upNext.find(peer); it != upNext.end() && now < it->second) {
      return {false, fails + 1};
    }
  }
  return {true, fails + 1};
}

reconnectState::Duration reconnectState::upgradeFailed(const p2p::PeerId& peer,
                                                       Clock::time_point now) {
  std::lock_guard lock(mu);
  const int n = ++upFails[peer];
  Duration wait = kMaxUpgradeWait;
  // The bound on n keeps the shift small however long the failures go on. The fifth failure gives
  // 30 s * 16 = 480 s, and from the sixth on the wait is 600 s.
  if (n <= 5) wait = std::min<Duration>(30s * (1 << (n - 1)), kMaxUpgradeWait);
  upNext[peer] = now + wait;
  return wait;
}

void reconnectState::upgradeSucceeded(const p2p::PeerId& peer) {
  std::lock_guard lock(mu);
  upFails.erase(peer);
  upNext.erase(peer);
}

void reconnectState::resetUpgradeBackoff() {
  std::lock_guard lock(mu);
  upFails.clear();
  upNext.clear();
}

bool reconnectState::noteAddrsLine(const std::string& line) {
  std::lock_guard lock(mu);
  // A repeated line is not moved to the back, so it is forgotten by the order of first entry.
  if (std::find(addrsLines.begin(), addrsLines.end(), line) != addrsLines.end()) return false;
  addrsLines.push_back(line);
  while (addrsLines.size() > kAddrsLinesKept) addrsLines.pop_front();
  return true;
}

// The member pointer lets one method serve several text fields under the lock. A field starts
// empty, so an empty first line counts as unchanged.
bool reconnectState::replaceLine(std::string reconnectState::*slot, const std::string& line) {
  std::lock_guard lock(mu);
  if (this->*slot == line) return false;
  this->*slot = line;
  return true;
}

}  // namespace core
