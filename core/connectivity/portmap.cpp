/*
 * Keeps the listen ports mapped on a gateway and reports the external addresses that result.
 * start() cleans the port list and launches a thread in run(), which finds a gateway, lets
 * mapRound() map or renew, then sleeps until the next renewal or retry. Each round ends in
 * publish(), which stores the mappings and calls onChange_ if the addresses differ. close() sets
 * closing_, wakes the thread and joins it, and run() removes the mappings on its way out.
 * mappings_ and closing_ are shared under mu_, which is not held during gateway calls.
 */
#include "core/connectivity/portmap.hpp"

#include <algorithm>

#include "core/log/filelog.hpp"
#include "core/wire/connection.hpp"

namespace core {
namespace {

constexpr std::chrono::seconds kMinRenewDelay{30};
// Gateways forget permanent mappings when they reboot.
constexpr std::chrono::seconds kPermanentRefresh{1800};

// The port of `c` when it is a tcp or udp component with a nonzero port.
std::optional<uint16_t> portOf(const p2p::Multiaddr::Component& c) {
  const auto text = c.valueText();
  // Text longer than five characters becomes 0 and is refused below, so std::stoi sees at most
  // 99999, which fits an int.
  const int port = text.empty() || text.size() > 5 ? 0 : std::stoi(text);
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Gives for example "tcp 4001", used in log lines and as the key in failing_; the space keeps it
// distinct from the "gateway" key of run().
std::string keyOf(const PortToMap& p) {
  return std::string(protocolName(p.protocol)) + " " + std::to_string(p.port);
}

}  // namespace

std::vector<PortToMap> portsToMap(std::span<const p2p::Multiaddr> listenAddrs) {
  std::vector<PortToMap> out;
  for (const auto& a : listenAddrs) {
    const auto cs = a.components();
    if (cs.size() < 2 || cs[0].code != p2p::proto::kIp4) continue;
    auto ip = a.firstIp();
    if (!ip || ip->isLoopback() || ip->inPrefix("169.254.0.0/16")) continue;
    std::optional<PortToMap> p;
    // The exact component counts leave out addresses with further layers, such as a WebSocket on
    // top of tcp, and udp without quic-v1.
    if (cs.size() == 2 && cs[1].code == p2p::proto::kTcp) {
      if (auto port = portOf(cs[1])) p = PortToMap{MapProtocol::kTcp, *port};
    } else if (cs.size() == 3 && cs[1].code == p2p::proto::kUdp &&
               cs[2].code == p2p::proto::kQuicV1) {
      if (auto port = portOf(cs[1])) p = PortToMap{MapProtocol::kUdp, *port};
    }
    if (p) out.push_back(*p);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. One port on two
  // interfaces gives one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::chrono::steady_clock::time_point renewTime(std::chrono::steady_clock::time_point now,
                                                std::chrono::seconds granted,
                                                std::chrono::seconds asked) {
  // Must come before the halving: 0 means permanent here and would otherwise be renewed every 30
  // s.
  if (granted.count() == 0) return now + kPermanentRefresh;
  // A gateway granting more than we asked for is renewed as if it had granted what we asked.
  if (asked.count() > 0) granted = std::min(granted, asked);
  // Asked 3600 s and granted 7200 s: cut to 3600, renewed after 1800. Granted 50 s: half is 25,
  // raised to 30.
  return now + std::max<std::chrono::seconds>(granted / 2, kMinRenewDelay);
}

std::chrono::milliseconds retryDelay(int failures, std::chrono::milliseconds first,
                                     std::chrono::milliseconds max) {
  auto d = first;
  // With 30 s and 30 min, failures 1, 2, 3 wait 30, 60, 120 s, and the seventh reaches 1920 s, cut
  // to 1800. Stopping at max also keeps a long run of failures from overflowing the doubling.
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  return std::min(d, max);
}

std::optional<p2p::Multiaddr> mappedAddr(MapProtocol protocol, const std::string& externalIp,
                                         uint16_t externalPort) {
  auto ip = p2p::IpAddress::parse(externalIp);
  if (!ip || ip->v6 || externalPort == 0) return std::nullopt;
  for (const char* never : {"0.0.0.0/8", "224.0.0.0/4", "240.0.0.0/4"}) {
    if (ip->inPrefix(never)) return std::nullopt;
  }
  const std::string text =
      "/ip4/" + ip->toString() + (protocol == MapProtocol::kTcp ? "/tcp/" : "/udp/") +
      std::to_string(externalPort) + (protocol == MapProtocol::kUdp ? "/quic-v1" : "");
  auto ma = p2p::Multiaddr::parse(text);
  // Loopback, RFC 1918, carrier-grade NAT and link-local.
  if (!ma || isPrivateAddr(*ma)) return std::nullopt;
  return *ma;
}

PortMapper::PortMapper(std::vector<PortToMap> ports, PortMapConfig config,
                       std::function<void(std::vector<p2p::Multiaddr>)> onChange)
    : ports_(std::move(ports)), config_(std::move(config)), onChange_(std::move(onChange)) {
  if (!config_.findGateway) {
    config_.findGateway = [wait = config_.discoverWait] { return findGateway(wait); };
  }
}

std::unique_ptr<PortMapper> PortMapper::start(
    std::vector<PortToMap> ports, PortMapConfig config,
    std::function<void(std::vector<p2p::Multiaddr>)> onChange) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::erase_if(ports, [](const PortToMap& p) { return p.port == 0; });
  // The thread gets a raw pointer, which stays valid when the unique_ptr is moved, and the
  // destructor joins the thread before the members go.
  std::unique_ptr<PortMapper> m(
      new PortMapper(std::move(ports), std::move(config), std::move(onChange)));
  // Nothing to map: no gateway is looked for.
  if (!m->ports_.empty()) m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

PortMapper::~PortMapper() { close(); }

void PortMapper::close() {
  {
    // Setting the flag under mu_ keeps run() from missing the wake-up between testing closing_ and
    // going to sleep. The lock is released before the join because run() needs it to finish.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // Not joinable after an earlier close() or when there were no ports. onChange_ must not call
  // close(): it runs on this thread, which cannot join itself.
  if (thread_.joinable()) thread_.join();
}

std::vector<p2p::Multiaddr> PortMapper::externalAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<p2p::Multiaddr> out;
  for (const auto& m : mappings_) {
    if (auto a = mappedAddr(m.local.protocol, m.externalIp, m.externalPort)) {
      if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  }
  return out;
}

void PortMapper::publish(std::vector<PortMapping> next) {
  std::vector<p2p::Multiaddr> before = externalAddrs();
  {
    std::lock_guard lock(mu_);
    mappings_ = std::move(next);
  }
  std::vector<p2p::Multiaddr> after = externalAddrs();
  // Called without mu_, so the callback may use externalAddrs(). A renewal that moves only renewAt
  // leaves the addresses equal and is not reported.
  if (after != before && onChange_) onChange_(std::move(after));
}

void PortMapper::noteFailure(const std::string& key, const std::string& what) {
  if (failing_.insert(key).second) {
    ilog("portmap: %s → FAILED: %s", key, what);
  } else {
    dlog("portmap: %s → FAILED again: %s", key, what);
  }
}

bool PortMapper::mapRound(PortMapGateway& gw) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<PortMapping> held;
  {
    std::lock_guard lock(mu_);
    // A copy, so that the blocking gateway calls below run without mu_.
    held = mappings_;
  }
  auto ip = gw.externalIp();
  std::string why;
  // The port 1 passed to mappedAddr below only gets past its refusal of port 0; the address alone
  // is being tested.
  if (!ip) {
    why = ip.error().message();
  } else if (!mappedAddr(MapProtocol::kTcp, *ip, 1)) {
    // Behind another NAT, or a gateway that lies: nothing it maps could be reached.
    why = formatf("%s: external address %q cannot be reached from the internet", gw.kind(), *ip);
  }
  if (!why.empty()) {
    for (const auto& p : ports_) noteFailure(keyOf(p), why);
    // Withdraws every address and forgets the mappings, so the next round that gets an address
    // asks for all ports again.
    publish({});
    return false;
  }
  std::vector<PortMapping> next;
  bool all = true;
  for (const auto& p : ports_) {
    const std::string key = keyOf(p);
    auto it =
        std::find_if(held.begin(), held.end(), [&](const PortMapping& m) { return m.local == p; });
    if (it != held.end() && it->renewAt > now) {
      it->externalIp = *ip;  // the gateway's address may have changed under its mappings
      next.push_back(*it);
      continue;
    }
    auto r = gw.map(p.protocol, p.port, config_.lease, config_.description);
    // Turned into an error so that it takes the same path as a refusal.
    if (r && r->externalPort == 0) {
      r = p2p::fail(p2p::ErrorKind::kProtocol, formatf("%s: granted port 0", gw.kind()));
    }
    if (!r) {
      noteFailure(key, r.error().message());
      // The port is left out of next, so its old address is withdrawn while the other ports keep
      // theirs.
      all = false;
      continue;
    }
    PortMapping m{p, r->externalPort, *ip, gw.kind(), renewTime(now, r->lifetime, config_.lease)};
    // Routine renewals are not logged. The erase stands first so that it runs whatever the other
    // conditions are.
    if (failing_.erase(key) > 0 || it == held.end() || it->externalPort != m.externalPort) {
      ilog("portmap: %s mapped to %s:%d via %s for %ds", key, m.externalIp, m.externalPort, m.via,
           static_cast<int>(r->lifetime.count()));
    }
    next.push_back(std::move(m));
  }
  publish(std::move(next));
  return all;
}

void PortMapper::run() {
  std::unique_ptr<PortMapGateway> gw;
  int failures = 0;
  std::unique_lock lock(mu_);
  while (!closing_) {
    lock.unlock();
    if (!gw) gw = config_.findGateway();
    bool ok = false;
    if (!gw) {
      noteFailure("gateway", "no UPnP IGD or NAT-PMP gateway answered");
    } else {
      failing_.erase("gateway");
      ok = mapRound(*gw);
      // A gateway that still holds a usable mapping is kept after a partly failed round.
      if (!ok && externalAddrs().empty()) gw.reset();  // look for a gateway again next time
    }
    failures = ok ? 0 : failures + 1;
    lock.lock();
    // Everything mapped: wake for the first renewal; otherwise retry, later each time.
    auto wakeAt = ok ? std::chrono::steady_clock::time_point::max()
                     : std::chrono::steady_clock::now() +
                           retryDelay(failures, config_.retryFirst, config_.retryMax);
    // A renewal can fall before the retry: with the retry in 120 s and a renewal in 40 s, the
    // thread wakes after 40.
    for (const auto& m : mappings_) wakeAt = std::min(wakeAt, m.renewAt);
    cv_.wait_until(lock, wakeAt, [this] { return closing_; });
  }
  // The mappings leave externalAddrs() before the gateway is asked to remove them, and onChange_
  // is not called for this.
  std::vector<PortMapping> held = std::move(mappings_);
  mappings_.clear();
  lock.unlock();
  if (gw) {
    for (const auto& m : held) gw->unmap(m.local.protocol, m.local.port, m.externalPort);
    if (!held.empty()) ilog("portmap: removed %d mapping(s)", static_cast<int>(held.size()));
  }
}

}  // namespace core
