// What the node advertises as its addresses, and how it reacts when the machine's network
// changes: the address filter the host calls, the watch of the host's address,
// reachability and relay events, and the reaction to a real address change.

#include <algorithm>
#include <set>
#include <thread>

#include "core/connectivity/addrspublish.hpp"
#include "core/connectivity/netchange_lines.hpp"
#include "core/connectivity/relays.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/lan.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kIfaceCacheFor = 10s;
constexpr auto kDebounce = 2s;
// How long a network change waits for the links it closed to be gone.
constexpr auto kCloseWait = 1s;
// How long the watch waits for an event when no debounce is pending.
constexpr auto kIdleWait = std::chrono::hours(1);

// The service name of this system's devices on the local network.
constexpr std::string_view kMdnsServiceName = "orvella-pylon";

// The relays this device was configured with.
std::vector<PeerId> ownRelays() { return staticRelayIds(); }

}  // namespace

void Node::setInterfaceAddrSource(InterfaceAddrSource source) {
  std::lock_guard lock(ifaceMu_);
  ifaceAddrsFn_ = std::move(source);
  ifaceAddrsAt_.reset();
  ifaceAddrsSeen_.clear();
}

std::vector<Multiaddr> Node::ifaceListenAddrs() {
  std::lock_guard lock(ifaceMu_);
  if (!ifaceAddrsFn_) return {};
  const auto now = clock_->now();
  if (ifaceAddrsAt_ && now - *ifaceAddrsAt_ < kIfaceCacheFor) return ifaceAddrsSeen_;
  auto fresh = ifaceAddrsFn_();
  if (!fresh) return ifaceAddrsSeen_;
  ifaceAddrsSeen_ = std::move(*fresh);
  ifaceAddrsAt_ = now;
  return ifaceAddrsSeen_;
}

std::vector<Multiaddr> Node::publicInterfaceAddrs() {
  return core::publicInterfaceAddrs(ifaceListenAddrs());
}

std::vector<Multiaddr> Node::publishAddrs(std::vector<Multiaddr> fromStack) {
  if (localOnly_) return fromStack;
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  for (auto& a : fromStack) {
    if (a.empty() || !seen.insert(a.toString()).second) continue;
    out.push_back(std::move(a));
  }
  const size_t stackCount = out.size();
  directBudget budget;
  size_t appended = 0;
  for (const auto& a : publicInterfaceAddrs()) {
    if (seen.count(a.toString()) != 0) {
      (void)budget.take(a);  // it still uses up its prefix
      continue;
    }
    if (!budget.take(a)) continue;
    seen.insert(a.toString());
    out.push_back(a);
    appended++;
  }
  const std::string line = addrsPublishedLine(out, stackCount, appended);
  if (recon_.noteAddrsLine(line)) ilog("%s", line);
  return out;
}

std::string Node::Reachability() const { return reachabilityText(reach_.load()); }

void Node::forgetLANSightings(const std::string& reason) {
  int forgotten = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : devices_) {
      if (r.sighting) forgotten++;
      r.sighting.reset();
      r.lanFails = 0;
    }
  }
  recon_.resetUpgradeBackoff();
  {
    std::lock_guard lock(recon_.mu);
    recon_.addrFails.clearAll();
    // A sighting on the new network may dial at once, however recent the last one was.
    recon_.mdnsDialAt.clear();
  }
  if (forgotten > 0) {
    ilog(
        "netchange: forgot %d LAN sighting(s) reason=%s — mDNS re-discovers peers still on "
        "this network",
        forgotten, reason);
  }
}

void Node::closeLinksOnLostAddresses() {
  std::vector<p2p::IpAddress> ips;
  for (const auto& ifc : listInterfaces()) {
    for (const auto& a : ifc.addrs) ips.push_back(a.ip);
  }
  if (ips.empty()) return;  // the list could not be read: keep everything
  std::set<uint64_t> closed;
  for (const auto& c : host_->connections()) {
    const auto ip = c.local.firstIp();
    if (c.closed || !ip || ip->isUnspecified() || ip->isLoopback()) continue;
    if (std::find(ips.begin(), ips.end(), *ip) != ips.end()) continue;
    recon_.markLocalClose(c.id, "local-address-gone");
    host_->closeConnection(c.id);
    closed.insert(c.id);
  }
  if (closed.empty()) return;
  ilog("netchange: closed %d link(s) bound to an address this machine no longer has",
       closed.size());
  // The host closes them on its network thread. The reconnect pass kicked after this must not
  // find them still there: it would skip their devices as connected until its next tick.
  const auto until = Clock::now() + kCloseWait;
  auto lingering = [&] {
    for (const auto& c : host_->connections()) {
      if (closed.count(c.id) != 0) return true;
    }
    return false;
  };
  while (lingering() && Clock::now() < until) std::this_thread::sleep_for(10ms);
}

void Node::republishForNewAddresses() {
  // A link whose local address went away carries nothing any more, but TCP would only
  // notice after minutes; closing it lets the reconnect below dial a fresh one.
  closeLinksOnLostAddresses();
  forgetLANSightings("network-change");
  if (auto st = refreshMDNS(); !st) {
    dlog("netchange: mdns re-register failed: %s", st.error().message());
  }
  if (PairingOpen()) startAdvertisingCode();
  recon_.resetPresence();
  if (relays_ && relays_->client) relays_->client->refreshNow();
  if (nat_->client) nat_->client->refreshNow();
  kickReconnect();
  if (AutoDetectOn()) tasks_.spawn([this] { reportRendezvousOnce(bg_); });
}

p2p::Result<std::unique_ptr<p2p::mdns::Service>> Node::startMDNS() {
  p2p::mdns::Options o;
  o.serviceName = std::string(kMdnsServiceName);
  return p2p::mdns::Service::start(
      self_,
      [this] {
        // Loopback addresses mean this machine to whoever dials them; they are announced
        // only when there is nothing else.
        auto all = host_->addrs();
        std::vector<Multiaddr> out;
        for (const auto& a : all) {
          if (auto ip = a.firstIp(); ip && ip->isLoopback()) continue;
          out.push_back(a);
        }
        return out.empty() ? all : out;
      },
      o,
      [this](const PeerId& peer, std::vector<Multiaddr> addrs) {
        HandlePeerFound(peer, std::move(addrs));
      });
}

p2p::Status Node::refreshMDNS() {
  std::unique_ptr<p2p::mdns::Service> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(mdnsSvc_);
  }
  if (!old) {
    // Off for this node (tests) or failed to start before: nothing to restart.
    if (!opts_.mdns) return {};
  } else {
    old->close();
  }
  auto svc = startMDNS();
  if (!svc) return p2p::fail(svc.error());
  std::lock_guard lock(mu_);
  mdnsSvc_ = std::move(*svc);
  return {};
}

void Node::noteRelayAddrs(const std::vector<Multiaddr>& circuits) {
  const std::string line = relayReservationLine(circuits, ownRelays());
  const bool changed = recon_.replaceLine(&reconnectState::relayLine, line);
  if (changed) ilog("%s", line);
  preferOwnRelays("reservation-change");
  // Behind a NAT the circuit is the only address others can dial, and the first reservation
  // comes after the boot delay, later than the start's broker report and code record: both
  // would name no usable address until the next report (45 s) or re-provide (hours).
  if (changed && !circuits.empty() && !localOnly_) {
    if (PairingOpen()) startAdvertisingCode();
    if (AutoDetectOn()) tasks_.spawn([this] { reportRendezvousOnce(bg_); });
  }
}

void Node::notePerAddrReachability(const p2p::EvtReachableAddressesChanged& ev) {
  const std::string line = perAddrReachabilityLine(ev.reachable, ev.unreachable, ev.unknown.size());
  if (recon_.replaceLine(&reconnectState::reachAddrs, line)) ilog("%s", line);
}

void Node::networkWatchLoop(Context ctx) {
  auto sub = host_->eventBus().subscribe({p2p::eventTypeOf<p2p::EvtLocalAddressesUpdated>(),
                                          p2p::eventTypeOf<p2p::EvtLocalReachabilityChanged>(),
                                          p2p::eventTypeOf<p2p::EvtRelayAddressesUpdated>(),
                                          p2p::eventTypeOf<p2p::EvtReachableAddressesChanged>()});
  {
    std::lock_guard lock(ifaceMu_);
    netSub_ = sub;
  }
  if (ctx.done()) return;
  std::string fingerprint = addrFingerprint(host_->addrs());
  std::optional<Clock::time_point> fireAt;  // the debounce timer, on the real clock
  for (;;) {
    const auto wait = fireAt ? std::max(Clock::duration::zero(), *fireAt - Clock::now())
                             : Clock::duration(kIdleWait);
    auto ev = sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (ctx.done() || sub->closed()) return;
    if (!ev) {
      if (!fireAt || Clock::now() < *fireAt) continue;
      fireAt.reset();
      const std::string now = addrFingerprint(host_->addrs());
      if (now == fingerprint) continue;
      dlog("netchange: addresses changed — republishing discovery");
      republishForNewAddresses();
      LogSessionHeader("network-change");
      fingerprint = now;
      continue;
    }
    if (auto* r = std::get_if<p2p::EvtReachableAddressesChanged>(&*ev)) {
      notePerAddrReachability(*r);
    } else if (auto* r = std::get_if<p2p::EvtLocalReachabilityChanged>(&*ev)) {
      const int v = static_cast<int>(r->reachability);
      reach_ = v;
      ilog("%s", reachabilityLine(v, host_->addrs(), ownRelays()));
      dlog("netchange: reachability is now %s%s", reachabilityText(v),
           reachabilitySuffix(v, ownRelays()));
    } else if (auto* r = std::get_if<p2p::EvtRelayAddressesUpdated>(&*ev)) {
      noteRelayAddrs(r->relayAddrs);
    } else {
      fireAt = Clock::now() + kDebounce;
    }
  }
}

}  // namespace core
