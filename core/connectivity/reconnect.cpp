// Keeping paired devices connected: mDNS sightings, the reconnect loop and its attempts,
// and the upgrade of links that only run over a limited relay circuit.

#include <chrono>

#include "core/connectivity/reconnect_schedule.hpp"
#include "core/connectivity/resolved_addrs.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// These are upper bounds: dialLAN and dialInBatches also cap each connect by what is left of the
// context. The two internet budgets and the LAN upgrade budget cover a whole dialInBatches run,
// which shares them out over its batches.
constexpr auto kLanDialTimeout = 6s;
constexpr auto kMdnsDialTimeout = 8s;
constexpr auto kInternetDialBudget = 20s;
constexpr auto kUpgradeLanBudget = 6s;
constexpr auto kUpgradeInternetBudget = 20s;
constexpr auto kRegisterHoldNone = Clock::duration::zero();

// Rounds to the nearest second with ties to the even one, so 400 ms reads as 0 s and 2.5 s as 2 s.
// Used for log text only; timing decisions keep the full precision.
std::chrono::seconds wholeSeconds(Clock::duration d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// "the next tick" for a hold that is over, else the hold in whole seconds.
std::string orNow(Clock::duration hold) {
  // The first absent read gives a hold of zero, which blocks nothing, so the following pass asks
  // again.
  if (hold <= kRegisterHoldNone) return "the next tick";
  return formatDuration(wholeSeconds(hold));
}

// The separator depends on the text built so far, not on the position, so leading empty items add
// no separator: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// --- mDNS sightings ---

void Node::HandlePeerFound(const PeerId& peer, std::vector<Multiaddr> addrs) {
  // An empty list must stop here, or it would replace a good sighting with one that has nothing to
  // dial.
  if (peer == self_ || addrs.empty()) return;
  bool candidate = false;
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = devices_.at(peer);
    r.sighting = AddrInfo{peer, addrs};
    // noteLANDial drops a sighting after two failures in a row; a new sighting starts that count
    // afresh.
    r.lanFails = 0;
    // Being seen on the LAN also ends the register hold, so the next reconnect pass may try the
    // internet at once. This takes recon_.mu under mu_, which is the permitted order of the two
    // locks.
    recon_.notePresent(peer);
    candidate = r.pinned && !r.noReconnect;
  }
  host_->peerStore().addAddrs(peer, addrs, p2p::PeerStore::kTempAddrTtl);
  if (!candidate) return;
  switch (host_->connectedness(peer)) {
    case p2p::Connectedness::kConnected:
      return;
    case p2p::Connectedness::kLimited:
      // mdnsDialDue records the time when it says yes, so it is asked only where a dial follows.
      // The upgrade is forced past its backoff, which leaves this throttle as its rate limit, and
      // the "mdns" trigger ends it after the LAN stage.
      if (recon_.mdnsDialDue(peer, clock_->now())) {
        tasks_.spawn([this, peer, addrs] { upgradeLimited(bg_, peer, addrs, true, "mdns"); });
      }
      return;
    case p2p::Connectedness::kNotConnected:
      if (!recon_.mdnsDialDue(peer, clock_->now())) return;
      // The task runs after this call has returned, so it holds its own copies of the peer and
      // addresses and uses bg_ as its context.
      tasks_.spawn([this, peer, addrs] {
        auto st = dialLAN(bg_, peer, addrs, kMdnsDialTimeout);
        // A connect without an error is not enough: the dial counts as good only if the peer also
        // has a usable connection now.
        const bool ok = st.has_value() && hasUsableConn(peer);
        noteLANDial(peer, ok);
        dlog("mdns: paired peer=%s sighted (%s) → dial %s", logPeer(peer), addrMix(addrs),
             dialOutcome(peer, st ? nullptr : &st.error()));
      });
      return;
  }
}

p2p::Status Node::dialLAN(const Context& ctx, const PeerId& peer,
                          const std::vector<Multiaddr>& addrs, Clock::duration timeout) {
  // An ended context reports its own error and no dial starts. Otherwise the shorter limit wins: a
  // timeout of 6 s with 2 s left in the context gives a 2 s dial.
  if (ctx.done()) return p2p::fail(ctx.err());
  p2p::DialOptions opts;
  opts.forceDirect = true;
  opts.reason = "pylon: lan dial";
  return host_->connectSync(peer, addrs, opts, std::min(timeout, ctx.remaining()));
}

// Counts LAN dials that failed in a row and forgets the sighting at the second. The first failure
// sets lanFails to 1 and keeps the sighting; the next makes it 2, clears the sighting and sets the
// count back to 0. After that ReconnectPinned has no LAN addresses for the peer until
// HandlePeerFound stores new ones. Success resets the count, and an unknown device is ignored.
void Node::noteLANDial(const PeerId& peer, bool ok) {
  std::vector<Multiaddr> dropped;
  int fails = 0;
  {
    std::lock_guard lock(mu_);
    DeviceRecord* r = devices_.find(peer);
    if (r == nullptr) return;
    if (ok) {
      r->lanFails = 0;
      return;
    }
    fails = ++r->lanFails;
    if (!r->sighting || fails < 2) return;
    // Copied before the reset because the log line, written after the lock is released, still
    // needs the addresses.
    dropped = r->sighting->addrs;
    r->sighting.reset();
    r->lanFails = 0;
  }
  ilog("reconnect: peer=%s LAN sighting dropped after %d failed LAN dials (addrs=%s) — internet "
       "path only until mDNS sees it again",
       logPeer(peer), fails, boundedAddrs(dropped));
}

// --- the loop and its passes ---

void Node::kickReconnect() { reconnectKick_.notify(); }

// Each round checks for a late start, runs a pass if a device is paired, then sleeps until the
// interval ends or a kick arrives. The attempts run as separate tasks, so a slow dial does not
// hold up the loop. It returns when the wait reports that the context has ended.
void Node::reconnectLoop(Context ctx) {
  ReconnectSchedule sched(clock_->now());
  for (;;) {
    // Must come before the pass, since it measures the gap between pass starts. With the 40 s
    // interval a gap above 70 s counts as a sleep, with the 8 s interval one above 38 s.
    if (auto late = sched.startPass(clock_->now())) {
      dlog("reconnect: tick %s late — treating as wake; presence holds reset",
           formatDuration(wholeSeconds(*late)));
      // Holds set before the sleep say little about who is present now; without the reset a device
      // could stay held for up to 300 s after wake.
      recon_.resetPresence();
    }
    bool anyPaired = false;
    {
      std::lock_guard lock(mu_);
      anyPaired = !devices_.pinnedPeers().empty();
    }
    if (anyPaired) ReconnectPinned(ctx);
    // The clock is read again so that the time the pass took counts towards the end of the fast
    // phase.
    const auto wait = sched.afterPass(clock_->now());
    switch (reconnectKick_.waitFor(ctx, wait)) {
      case WakeSignal::Woke::kEnded:
        return;
      case WakeSignal::Woke::kSignal:
        // A kick restarts the fast phase, and the loop then goes round straight into a pass
        // without waiting out the interval.
        sched.kick(clock_->now());
        break;
      case WakeSignal::Woke::kTimeout:
        break;
    }
  }
}

// Lifts what keeps a paired device from being tried (its noReconnect flag, the upgrade backoff and
// the register holds), then runs one pass from the caller's thread. The loop's schedule is not
// touched, and devices with an attempt already running are still skipped.
void Node::ReconnectAll(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : devices_) r.noReconnect = false;
  }
  recon_.resetUpgradeBackoff();
  recon_.resetPresence();
  ReconnectPinned(ctx);
}

// Takes a snapshot of the devices that need work under the lock, then starts one task per device
// without it. Each target owns a copy of the sighting, because the record may change or lose it
// while the task runs.
void Node::ReconnectPinned(const Context& ctx) {
  struct target {
    PeerId p;
    std::optional<AddrInfo> lan;
    bool limited = false;
  };
  std::vector<target> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : devices_) {
      if (!r.pinned || r.noReconnect) continue;
      const auto c = host_->connectedness(id);
      if (c == p2p::Connectedness::kConnected) continue;
      targets.push_back({id, r.sighting, c == p2p::Connectedness::kLimited});
    }
  }
  for (auto& t : targets) {
    // Passes can be 8 s apart while one attempt may take 6 s on the LAN and 20 s more on the
    // internet. begin refuses a device whose earlier attempt has not ended, so attempts from these
    // passes do not overlap.
    if (!recon_.begin(t.p)) continue;
    const bool started = tasks_.spawn([this, ctx, t] {
      if (t.limited) {
        // Without a sighting the list is empty, which makes upgradeLimited skip its LAN stage.
        upgradeLimited(ctx, t.p, t.lan ? t.lan->addrs : std::vector<Multiaddr>{}, false,
                       "reconnect");
      } else {
        reconnectPeer(ctx, t.p, t.lan);
      }
      recon_.end(t.p);
    });
    // A task that was not started never reaches its own end call. Without this one the device
    // would stay marked in flight and be skipped by later passes.
    if (!started) recon_.end(t.p);
  }
}

// Tries the LAN sighting first, then the internet: the register hold, the register itself, the
// address lookup and the dial. Each stage that ends the attempt leaves a dialNote, except a hold,
// which is only logged. The time field of the notes stays empty here because noteDial stamps it.
void Node::reconnectPeer(const Context& ctx, const PeerId& peer,
                         const std::optional<AddrInfo>& lan) {
  const std::string who = logPeer(peer);
  if (lan) {
    auto st = dialLAN(ctx, peer, lan->addrs, kLanDialTimeout);
    const bool ok = st.has_value() && hasUsableConn(peer);
    const std::string mix = addrMix(lan->addrs);
    const std::string outcome = dialOutcome(peer, st ? nullptr : &st.error());
    dlog("reconnect: LAN dial peer=%s (%s) → %s", who, mix, outcome);
    recon_.noteDial(peer, dialNote{{}, "lan", "mdns", mix, outcome}, clock_->now());
    noteLANDial(peer, ok);
    if (ok) return;
  }
  if (localOnly_ || ctx.done()) return;

  const auto reg = recon_.registerDue(peer, clock_->now());
  if (!reg.due) {
    dlog("reconnect: internet peer=%s held — absent from the presence register (reads=%d) next "
         "check in %s",
         who, reg.reads, formatDuration(wholeSeconds(reg.wait)));
    return;
  }
  const registerRead read = readRegister(ctx, peer);
  // Only a register that answered can prove absence. One that could not be reached falls through
  // to the DHT lookup instead of adding to the hold.
  if (read.answered && !read.listed) {
    auto [hold, reads] = recon_.noteAbsent(peer, clock_->now());
    dlog("reconnect: internet peer=%s absent from the presence register (reads=%d) — no DHT "
         "lookup; next check in %s",
         who, reads, orNow(hold));
    recon_.noteDial(peer, dialNote{{}, "internet", "register:absent", "",
                                   "not registered — next check in " + orNow(hold)},
                    clock_->now());
    return;
  }
  // Addresses already read are handed on so the register is not asked twice. With nullopt,
  // resolveInternetWith makes its own broker lookup if auto-detection is on.
  resolvedAddrs found = resolveInternetWith(
      ctx, peer, nullptr, read.listed ? std::optional(read.addrs) : std::nullopt);
  if (found.addrs.empty()) {
    // Finding no address counts as an absent read as well, so a device that cannot be located is
    // looked up less and less often: after holds of 0, 40, 120 and then 300 s.
    auto [hold, reads] = recon_.noteAbsent(peer, clock_->now());
    dlog("reconnect: internet peer=%s not locatable (dht+broker) autodetect=%v "
         "after-lan-fail=%v (reads=%d) next check in %s",
         who, AutoDetectOn(), lan.has_value(), reads, orNow(hold));
    recon_.noteDial(peer, dialNote{{}, "internet", "none", "", "not locatable (dht+broker)"},
                    clock_->now());
    return;
  }
  // Having an address is enough to clear the hold, even if the dial below fails, so the next pass
  // may dial again without waiting.
  recon_.notePresent(peer);
  const candidateSet cands = selectCandidates(found.addrs, true);
  auto st = dialInBatches(ctx, peer, kInternetDialBudget, nullptr, cands);
  const std::string sources = found.sourcesText();
  const std::string outcome = dialOutcome(peer, st ? nullptr : &st.error());
  dlog("reconnect: internet dial peer=%s via %s (%s) after-lan-fail=%v → %s", who, sources,
       cands.mix(), lan.has_value(), outcome);
  recon_.noteDial(peer, dialNote{{}, "internet", sources, cands.mix(), outcome}, clock_->now());
  if (!st) {
    noteAddrFailures(peer, st.error());
  } else {
    clearAddrFailures(peer);
  }
}

// --- internet lookups ---

resolvedAddrs Node::resolveInternetWith(const Context& ctx, const PeerId& peer,
                                        const resolvedAddrs::Filter& filter,
                                        const std::optional<std::vector<Multiaddr>>& broker) {
  // Merges the DHT's addresses with the broker's, DHT first, passing the filter along to both. In
  // local-only mode it returns before any lookup.
  resolvedAddrs out;
  if (localOnly_) return out;
  if (auto info = FindPeerOnDHT(ctx, peer)) out.add("dht", info->addrs, filter);
  if (broker) {
    out.add("broker", *broker, filter);
  } else if (AutoDetectOn()) {
    if (auto read = lookupPeerEntry(ctx, peer); read.listed) {
      out.add("broker", read.listed->addrs, filter);
    }
  }
  return out;
}

Node::registerRead Node::readRegister(const Context& ctx, const PeerId& peer) {
  // With auto-detection off the result is the same as for an unreachable register, so the caller
  // goes on to the DHT.
  if (!AutoDetectOn()) return {};
  if (auto read = lookupPeerEntry(ctx, peer); read.answered) {
    registerRead out{.answered = true};
    // An entry without addresses is reported as answered but not listed, which reconnectPeer
    // treats as absent.
    if (read.listed && !read.listed->addrs.empty()) {
      out.listed = true;
      out.addrs = std::move(read.listed->addrs);
    }
    return out;
  }
  dlog("reconnect: presence register unreachable for peer=%s — taking the DHT path",
       logPeer(peer));
  return {};
}

// --- dialling in batches and the per-address failure counts ---

p2p::Status Node::dialInBatches(const Context& ctx, const PeerId& peer, Clock::duration total,
                                const std::function<bool()>& accept, const candidateSet& cands) {
  // Dials the batches in order until one connects and `accept`, if given, agrees. A connect that
  // `accept` turns down moves on to the next batch, and so does a failed one. Each batch gets its
  // share of `total`, cut to what the context has left.
  const auto batches = dialBatches(cands.addrs);
  if (batches.empty()) return p2p::fail(p2p::ErrorKind::kUnavailable, std::string(kNoDialableAddress));
  const auto perBatch = perBatchTimeout(total, batches.size());
  p2p::DialOptions opts;
  // upgradeLimited sets this mark on its context; the dial options have to carry it, or the dial
  // would not be told to avoid the relay.
  if (ctx.forceDirect()) {
    opts.forceDirect = true;
    opts.reason = *ctx.forceDirect();
  }
  std::optional<p2p::Error> last;
  for (const auto& batch : batches) {
    if (ctx.done()) break;
    auto st = host_->connectSync(peer, batch, opts, std::min<Clock::duration>(perBatch, ctx.remaining()));
    if (st) {
      if (!accept || accept()) return {};
    } else {
      last = st.error();
    }
  }
  // Only the latest batch error is kept, and it wins over an earlier connect that was not
  // accepted. A success returned below does not prove that `accept` held, which is why
  // upgradeLimited asks usable() again.
  if (last) return p2p::fail(*last);
  return {};
}

void Node::noteAddrFailures(const PeerId& peer, const p2p::Error& err) {
  const auto failed = perAddrFailures(err);
  if (failed.empty()) return;
  std::vector<Multiaddr> live;
  // The remotes of live connections go to the counter together with the failures. They are
  // gathered before recon_.mu is taken, which keeps that lock short.
  for (const auto& c : liveConns(peer)) live.push_back(c.remote);
  std::vector<Multiaddr> stale;
  {
    std::lock_guard lock(recon_.mu);
    stale = recon_.addrFails.note(peer, failed, live);
  }
  if (stale.empty()) return;
  host_->peerStore().setAddrs(peer, stale, p2p::PeerStore::Duration::zero());
  ilog("%s", staleAddrsLine(logPeer(peer), stale));
}

void Node::clearAddrFailures(const PeerId& peer) {
  std::lock_guard lock(recon_.mu);
  recon_.addrFails.clear(peer);
}

// A null `err` stands for a dial without error. The connections are read at the time of the call,
// so the text describes the links as they are after the dial.
std::string Node::dialOutcome(const PeerId& peer, const p2p::Error* err) {
  return dialOutcomeLine(err, liveConns(peer));
}

// --- limited links ---

void Node::upgradeLimited(const Context& ctx, const PeerId& peer,
                          const std::vector<Multiaddr>& lanAddrs, bool forced,
                          const std::string& trigger) {
  // The attempt number is one more than the failures so far. A forced call skips the backoff but
  // still gets the true number, and its failure lengthens the backoff like any other.
  const auto [due, attempt] = recon_.upgradeDue(peer, forced, clock_->now());
  if (!due) return;
  const Context dialCtx = ctx.withForceDirect("pylon: upgrade limited link");
  // The peer is already linked through a relay, so a connect that reports success may have brought
  // nothing better. The usable connection is the real goal.
  const auto usable = [this, peer] { return hasUsableConn(peer); };
  std::vector<std::string> errors;

  std::vector<Multiaddr> lan;
  for (const auto& a : lanAddrs) {
    if (!a.empty() && !isRelayCircuit(a) && remoteDialable(a)) lan.push_back(a);
  }
  if (!lan.empty()) {
    const candidateSet cands = selectCandidates(lan, false);
    auto st = dialInBatches(dialCtx, peer, kUpgradeLanBudget, usable, cands);
    if (st && usable()) {
      upgradeDone(peer, trigger, attempt, "lan", formatf("mdns:%d", cands.addrs.size()));
      return;
    }
    const std::string line = st ? std::string() : formatDialErrors(&st.error());
    errors.push_back("lan: " + (line.empty() ? std::string("-") : line));
    // Counts against the sighting as a failed reconnect dial does, so two failed LAN upgrades in a
    // row also drop it.
    noteLANDial(peer, false);
  }
  // A sighting says something about the LAN only, so its trigger never goes on to the internet
  // lookups. If no address passed the filter above, the failure is recorded with an empty error
  // list.
  if (trigger == "mdns" || localOnly_) {
    upgradeFail(peer, trigger, attempt, "mdns", selectCandidates(lanAddrs, false).mix(), errors);
    return;
  }
  resolvedAddrs found = resolveInternetWith(ctx, peer, core::notCircuit, std::nullopt);
  // Relay circuits are filtered from each source, since dialling one would only give another
  // relayed link. Stored addresses come last, after those just looked up.
  found.add("known", host_->peerStore().addrs(peer), core::notCircuit);
  if (found.addrs.empty()) {
    errors.push_back("internet: no direct address known");
    upgradeFail(peer, trigger, attempt, found.sourcesText(), "0 addr", errors);
    return;
  }
  const candidateSet cands = selectCandidates(found.addrs, false);
  auto st = dialInBatches(dialCtx, peer, kUpgradeInternetBudget, usable, cands);
  if (st && usable()) {
    clearAddrFailures(peer);
    upgradeDone(peer, trigger, attempt, "internet", found.sourcesText());
    return;
  }
  // Only a dial error carries per-address failures to count. A dial that connected without a
  // usable link leaves the counts alone.
  if (!st) {
    errors.push_back("internet: " + formatDialErrors(&st.error()));
    noteAddrFailures(peer, st.error());
  } else {
    errors.push_back("internet: dial returned no usable link");
  }
  upgradeFail(peer, trigger, attempt, found.sourcesText(), cands.mix(), errors);
}

void Node::upgradeDone(const PeerId& peer, const std::string& trigger, int attempt,
                       const std::string& stage, const std::string& sources) {
  // Clears the failure count and the wait, so if the link becomes limited again the next upgrade
  // is attempt 1 and due at once.
  recon_.upgradeSucceeded(peer);
  const auto conns = liveConns(peer);
  const p2p::ConnectionInfo* best = bestConn(conns);
  // The new connection may already be gone when the list is read; the dashes keep the log line
  // whole in that case.
  const std::string addr = best ? best->remote.toString() : "-";
  const std::string transport = best ? transportName(best->remote) : "-";
  ilogOrDebug("upgrade: peer=%s trigger=%s attempt=%d stage=%s sources=%s → upgraded via %s "
              "transport=%s limited=%v",
              logPeer(peer), trigger, attempt, stage, sources, addr,
              transport.empty() ? "-" : transport, best ? best->limited : false);
  recon_.noteDial(peer, dialNote{{}, "upgrade-" + stage, sources, "", "upgraded via " + addr},
                  clock_->now());
}

void Node::upgradeFail(const PeerId& peer, const std::string& trigger, int attempt,
                       const std::string& sources, const std::string& mix,
                       const std::vector<std::string>& errors) {
  // Comes first because it sets the wait that the log line reports. After a third failure in a
  // row, for example, the line shows 120 s.
  const auto wait = recon_.upgradeFailed(peer, clock_->now());
  const std::string errs = joined(errors, " | ");
  ilogOrDebug("upgrade: peer=%s trigger=%s attempt=%d sources=%s (%s) → FAILED next-try-in=%s "
              "errors=[%s]",
              logPeer(peer), trigger, attempt, sources, mix, formatDuration(wholeSeconds(wait)),
              errs);
  recon_.noteDial(peer, dialNote{{}, "upgrade", sources, mix, "FAILED " + errs}, clock_->now());
}

}  // namespace core
