// The node's link notifications and device state machine: connection lines, state notes
// of paired devices, the delayed close of limited links a usable link has superseded, and
// the stuck-device diagnostics.
#include "core/connectivity/linkstate.hpp"

#include "core/connectivity/dialcandidates.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/wire/connection.hpp"

namespace core {

using p2p::ConnectionInfo;
using SteadyClock = std::chrono::steady_clock;

// Ranks the links rather than counting them: one unlimited direct link settles the answer at once,
// while an unlimited circuit is only remembered because a later entry may still be direct. A
// limited link plus an unlimited circuit gives "connected(relayed)".
std::string deviceStateOf(std::span<const ConnectionInfo> conns) {
  bool any = false, unlimitedCircuit = false;
  for (const auto& c : conns) {
    if (c.closed) continue;
    any = true;
    // Comes before the address test, so a limited connection can't raise the state above
    // relayed-limited, whatever its remote address.
    if (c.limited) continue;
    if (!isRelayCircuit(c.remote)) return std::string(kStateDirect);
    unlimitedCircuit = true;
  }
  if (unlimitedCircuit) return std::string(kStateRelayed);
  if (any) return std::string(kStateRelayedLimited);
  return std::string(kStateDisconnected);
}

// The order of the tests matters: the new state is examined before the old one, so a drop to
// limited or disconnected gets its reason wherever it came from. The hint counts only for a
// disconnect or for "paired"; in other changes it is ignored.
std::string deviceTransitionReason(std::string_view from, std::string_view to,
                                   std::string_view hint) {
  if (to == kStateRelayedLimited) return "only-limited-link";
  if (to == kStateDisconnected) {
    if (!hint.empty()) return "last-link-closed-by-pylon(" + std::string(hint) + ")";
    return "last-link-closed-not-by-pylon";
  }
  if (from == kStateRelayedLimited && to == kStateDirect) return "upgraded-from-limited";
  if (from == kStateRelayedLimited && to == kStateRelayed) return "unlimited-relay-link-added";
  // Must precede the general test below, which would otherwise report a fresh pairing as
  // "link-opened".
  if (from == kStateDisconnected && hint == "paired") return "paired";
  if (from == kStateDisconnected) return "link-opened";
  if (from == kStateRelayed && to == kStateDirect) return "direct-link-added";
  if (from == kStateDirect && to == kStateRelayed) return "direct-link-closed";
  return "changed";
}

// The limited count overlaps the other two, since it is taken separately: one direct link and two
// circuits, one of them limited, give conns=3 (direct=1, relayed=2, limited=1). Closed entries are
// counted too, so callers pass live connections.
std::string connCounts(std::span<const ConnectionInfo> conns) {
  size_t direct = 0, relayed = 0, limited = 0;
  for (const auto& c : conns) {
    (isRelayCircuit(c.remote) ? relayed : direct)++;
    if (c.limited) limited++;
  }
  return formatf("conns=%d (direct=%d, relayed=%d, limited=%d)", conns.size(), direct, relayed,
                 limited);
}

std::string_view directionText(p2p::Direction d) {
  switch (d) {
    case p2p::Direction::kInbound:
      return "inbound";
    case p2p::Direction::kOutbound:
      return "outbound";
    case p2p::Direction::kUnknown:
      break;
  }
  return "unknown";
}

Duration roundToSeconds(Duration d) {
  using namespace std::chrono;
  // For 2.5 s this gives 2 s with a rest of 500 ms, which rounds up to 3 s; -2.5 s gives -2 s with
  // a rest of -500 ms and becomes -3 s.
  auto s = duration_cast<seconds>(d);  // toward zero; the rest has the sign of d
  const auto rest = d - s;
  if (rest >= milliseconds(500)) s += seconds(1);
  if (rest <= milliseconds(-500)) s -= seconds(1);
  return s;
}

namespace {

std::string transportOrDash(const p2p::Multiaddr& addr) {
  std::string t = transportName(addr);
  return t.empty() ? "-" : t;
}

}  // namespace

std::string connOpenedLine(const ConnectionInfo& c) {
  return formatf("conn: CONNECTED    peer=%s dir=%s limited=%v transport=%s addr=%s",
                 logPeer(c.peer), directionText(c.direction), c.limited, transportOrDash(c.remote),
                 c.remote);
}

std::string connClosedLine(const ConnectionInfo& c, std::string_view localCloseReason,
                           std::chrono::system_clock::time_point now) {
  std::string age = "-";
  // A zero opening time would otherwise print as an age of decades, counted from the clock's
  // epoch.
  if (c.opened.time_since_epoch().count() != 0) {
    age = formatf("%s", roundToSeconds(now - c.opened));
  }
  std::string reason = localCloseReason.empty()
                           ? std::string("not-closed-by-pylon")
                           : "closed-by-pylon(" + std::string(localCloseReason) + ")";
  return formatf(
      "conn: DISCONNECTED peer=%s dir=%s limited=%v transport=%s age=%s reason=%s addr=%s",
      logPeer(c.peer), directionText(c.direction), c.limited, transportOrDash(c.remote), age,
      reason, c.remote);
}

// With "connected" states repeated after 300 s, an unchanged state last written at 0 s is silent
// at 299 s and due at 300 s. A change is due at once.
bool linkLineDue(const std::optional<std::pair<std::string, SteadyClock::time_point>>& last,
                 std::string_view state, SteadyClock::time_point now) {
  // Handled apart from other states so that a device that was never up, or is already written as
  // down, adds no lines; "down" is therefore not repeated on the interval.
  if (state == "down") return last && last->first != "down";
  if (!last || last->first != state) return true;
  return now - last->second >= kLinkRepeatEvery;
}

// Both limits are inclusive. A device stuck from 0 s is first due at 120 s; if a line is written
// then, the next is due at 720 s.
bool stuckDiagDue(SteadyClock::duration stuckFor, std::optional<SteadyClock::time_point> lastLine,
                  SteadyClock::time_point now) {
  if (stuckFor < kStuckAfter) return false;
  return !lastLine || now - *lastLine >= kStuckDiagEvery;
}

std::string stuckDiagLine(const StuckDiag& d) {
  // A wait that has already run out reads as zero rather than as a negative time.
  auto until = [&](SteadyClock::time_point t) {
    return roundToSeconds(std::max(SteadyClock::duration::zero(), t - d.now));
  };
  std::string relay = d.relayLine;
  constexpr std::string_view kRelayPrefix = "relay: ";
  // The line prints this text inside relay=[...], so the prefix would repeat the field's name.
  if (relay.starts_with(kRelayPrefix)) relay.erase(0, kRelayPrefix.size());
  if (relay.empty()) relay = "-";

  std::string lastDial = "none";
  if (d.lastDial) {
    lastDial = formatf("%s ago path=%s sources=%s result=%s",
                       roundToSeconds(d.now - d.lastDial->at), d.lastDial->path,
                       d.lastDial->sources.empty() ? std::string("-") : d.lastDial->sources,
                       oneLine(d.lastDial->result, 400));
  }
  // These stay empty when their counts are zero. The final format appends them without a
  // separator, which is why each text begins with its own space.
  std::string upgrade, reg;
  if (d.upFails > 0) {
    upgrade = formatf(" upgrade-fails=%d next-upgrade-in=%s", d.upFails, until(d.upNext));
  }
  if (d.absentReads > 0) {
    reg = formatf(" register=[absent reads=%d next-check-in=%s]", d.absentReads,
                  until(d.registerNext));
  }
  return formatf(
      "diag: peer=%s state=%s for=%s %s known-addrs=[%s] lan-sighting=%v reach=%s relay=[%s] "
      "last-dial=[%s]%s%s",
      d.peer, d.state, roundToSeconds(d.stuckFor), d.counts, d.knownMix, d.lanSighting, d.reach,
      relay, lastDial, upgrade, reg);
}

// --- the node's side ---

void Node::onConnected(const p2p::ConnectionInfo& c) {
  // Runs on the host's network thread: nothing here blocks or does network I/O. The host
  // calls notifiees without holding its own lock, so the connection queries below are safe.
  dlog("%s", connOpenedLine(c));
  // The connection line above is written for unpaired peers too; state tracking and the delayed
  // close are for pinned ones only.
  if (!isPinned(c.peer)) return;
  noteDeviceState(c.peer, "");
  if (!c.limited) {
    // Checked again when the timer fires: a direct link that closes within the delay must
    // not cost the device its limited link. The timer runs on this network thread, and
    // closeSupersededLimited only queries the host and queues the closes, as here.
    delayed_->schedule(kSupersedeDelay, [this, peer = c.peer] { closeSupersededLimited(peer); });
  }
}

void Node::onDisconnected(const p2p::ConnectionInfo& c) {
  // Fetched before the pin check because the log line needs it for any peer. It is the reason
  // recorded through markLocalClose under the same connection ID, and it also becomes the hint for
  // the state change.
  const std::string reason = recon_.takeLocalClose(c.id);
  dlog("%s", connClosedLine(c, reason, SysClock::now()));
  if (isPinned(c.peer)) noteDeviceState(c.peer, reason);
}

// Recomputes the state from the live connections instead of trusting the event, so losing one of
// two direct links changes nothing and writes no device line. The connections are read before
// recon_.mu is taken, and the line is written after it is released.
void Node::noteDeviceState(const PeerId& peer, const std::string& hint) {
  if (!isPinned(peer)) return;
  const std::string state = deviceStateOf(liveConns(peer));
  std::string from, reason;
  {
    std::lock_guard lock(recon_.mu);
    const auto now = clock_->now();
    // Has to run before the lookup, because a device without a note takes its starting time from
    // recon_.started.
    recon_.initLocked(now);
    auto it = recon_.device.find(peer);
    if (it == recon_.device.end()) {
      // A first note starts as disconnected. A device first seen with a link therefore logs a
      // change from "disconnected", while one seen without a link returns below in silence.
      it = recon_.device
               .emplace(peer, deviceNote{std::string(kStateDisconnected), "", *recon_.started})
               .first;
    }
    // Returning here also preserves the note's time, from which logStuckDiagnostics measures how
    // long the device has been stuck.
    if (it->second.state == state) return;
    from = it->second.state;
    reason = deviceTransitionReason(from, state, hint);
    // The time restarts on any change, including one between disconnected and relayed-limited, so
    // the stuck period is counted per state.
    it->second = deviceNote{state, reason, now};
  }
  ilog("device: …%s state %s → %s reason=%s", logPeer(peer), from, state, reason);
}

void Node::closeSupersededLimited(const PeerId& peer) {
  const auto conns = liveConns(peer);
  const ConnectionInfo* best = bestConn(conns);
  // Rechecks the situation at the time of the call: if the usable link has gone in the meantime,
  // the limited ones are kept as the device's only way through.
  if (best == nullptr || best->limited) return;
  int closed = 0;
  for (const auto& c : conns) {
    if (!c.limited) continue;
    // Recorded before the close is requested, so that onDisconnected can find it; in the reverse
    // order the line could read "not-closed-by-pylon".
    recon_.markLocalClose(c.id, "superseded-by-usable-link");
    host_->closeConnection(c.id);
    closed++;
  }
  if (closed > 0) {
    ilog("upgrade: peer=%s closed %d limited link(s) — usable link is up via %s", logPeer(peer),
         closed, best->remote);
  }
}

// Works in two stages: candidates are copied under mu_, then examined one by one without it, so
// the host queries and the use of recon_.mu don't happen while mu_ is held.
void Node::logStuckDiagnostics() {
  // Leaving this early also keeps diagAt untouched, so a line nobody could see doesn't use up the
  // ten-minute interval.
  if (!infoLogEnabled()) return;
  struct Candidate {
    PeerId peer;
    bool lanSighting;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : devices_) {
      // Devices that are unpaired or marked not to reconnect are expected to lack a link, so they
      // are not diagnosed.
      if (!r.pinned || r.noReconnect) continue;
      candidates.push_back({p, r.sighting.has_value()});
    }
  }
  for (const auto& cand : candidates) {
    const auto conns = liveConns(cand.peer);
    StuckDiag d;
    d.state = deviceStateOf(conns);
    // Only disconnected and relayed-limited devices go on; a limited link alone still counts as
    // stuck.
    if (d.state == kStateDirect || d.state == kStateRelayed) continue;
    {
      std::lock_guard lock(recon_.mu);
      d.now = clock_->now();
      recon_.initLocked(d.now);
      auto note = recon_.device.find(cand.peer);
      // Without a note no state change has been recorded, so the time runs from the node's
      // recorded start.
      const auto since = note != recon_.device.end() ? note->second.since : *recon_.started;
      d.stuckFor = d.now - since;
      std::optional<SteadyClock::time_point> lastLine;
      if (auto it = recon_.diagAt.find(cand.peer); it != recon_.diagAt.end()) {
        lastLine = it->second;
      }
      if (!stuckDiagDue(d.stuckFor, lastLine, d.now)) continue;
      // Stamped under the same lock as the check, so two overlapping passes can't both find the
      // line due.
      recon_.diagAt[cand.peer] = d.now;
      // Here and in the lookups below, a missing entry leaves the field's default: no dial prints
      // as "none", and zero counts drop their suffixes.
      if (auto it = recon_.lastDial.find(cand.peer); it != recon_.lastDial.end()) {
        d.lastDial = it->second;
      }
      if (auto it = recon_.upFails.find(cand.peer); it != recon_.upFails.end()) {
        d.upFails = it->second;
      }
      if (auto it = recon_.upNext.find(cand.peer); it != recon_.upNext.end()) {
        d.upNext = it->second;
      }
      if (auto it = recon_.absentReads.find(cand.peer); it != recon_.absentReads.end()) {
        d.absentReads = it->second;
      }
      if (auto it = recon_.registerNext.find(cand.peer); it != recon_.registerNext.end()) {
        d.registerNext = it->second;
      }
      d.relayLine = recon_.relayLine;
    }
    // The rest is gathered after recon_.mu is released, as it queries the host and formats text.
    // The counts come from the same connection snapshot as the state, so the two agree within the
    // line.
    d.peer = logPeer(cand.peer);
    d.counts = connCounts(conns);
    d.knownMix = addrMix(host_->peerStore().addrs(cand.peer));
    d.lanSighting = cand.lanSighting;
    d.reach = Reachability();
    ilog("%s", stuckDiagLine(d));
  }
}

}  // namespace core
