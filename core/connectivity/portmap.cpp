#include "core/connectivity/portmap.hpp"

#include <algorithm>

#include "core/connectivity/portmap_gateway.hpp"
#include "core/log/filelog.hpp"

namespace core {
namespace {

constexpr std::chrono::seconds kMinRenewDelay{30};

}  // namespace

std::chrono::steady_clock::time_point renewTime(std::chrono::steady_clock::time_point now,
                                                std::chrono::seconds granted) {
  // A permanent mapping (0) is still refreshed now and then: gateways forget on reboot.
  const std::chrono::seconds half = granted.count() == 0 ? std::chrono::seconds(1800) : granted / 2;
  return now + std::max<std::chrono::seconds>(half, kMinRenewDelay);
}

std::optional<p2p::Multiaddr> mappedAddr(const std::string& externalIp, uint16_t externalPort) {
  auto ip = p2p::IpAddress::parse(externalIp);
  if (!ip || ip->v6 || ip->isUnspecified() || ip->isLoopback() || externalPort == 0) {
    return std::nullopt;
  }
  auto ma =
      p2p::Multiaddr::parse("/ip4/" + ip->toString() + "/tcp/" + std::to_string(externalPort));
  if (!ma) return std::nullopt;
  return *ma;
}

struct PortMapper::Gateway {
  std::unique_ptr<PortMapGateway> gw;
};

PortMapper::PortMapper(std::vector<uint16_t> tcpPorts, PortMapConfig config,
                       std::function<void(std::vector<p2p::Multiaddr>)> onChange)
    : ports_(std::move(tcpPorts)), config_(std::move(config)), onChange_(std::move(onChange)) {}

std::unique_ptr<PortMapper> PortMapper::start(
    std::vector<uint16_t> tcpPorts, PortMapConfig config,
    std::function<void(std::vector<p2p::Multiaddr>)> onChange) {
  std::sort(tcpPorts.begin(), tcpPorts.end());
  tcpPorts.erase(std::unique(tcpPorts.begin(), tcpPorts.end()), tcpPorts.end());
  std::erase(tcpPorts, uint16_t{0});
  std::unique_ptr<PortMapper> m(
      new PortMapper(std::move(tcpPorts), std::move(config), std::move(onChange)));
  m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

PortMapper::~PortMapper() { close(); }

void PortMapper::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<p2p::Multiaddr> PortMapper::externalAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<p2p::Multiaddr> out;
  for (const auto& m : mappings_) {
    if (auto a = mappedAddr(m.externalIp, m.externalPort)) {
      if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  }
  return out;
}

void PortMapper::publish(std::vector<PortMapping> next) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto key = [](const std::vector<PortMapping>& v) {
      std::vector<std::string> k;
      for (const auto& m : v) k.push_back(m.externalIp + ":" + std::to_string(m.externalPort));
      std::sort(k.begin(), k.end());
      return k;
    };
    changed = key(next) != key(mappings_);
    mappings_ = std::move(next);
  }
  if (changed && onChange_) onChange_(externalAddrs());
}

bool PortMapper::mapAll(Gateway& g) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<PortMapping> next;
  bool all = true;
  for (uint16_t port : ports_) {
    auto r = g.gw->mapTcp(port, config_.lease, config_.description);
    if (!r) {
      dlog("portmap: tcp %d via %s failed: %s", port, g.gw->kind(), r.error().message());
      all = false;
      continue;
    }
    PortMapping m{port, r->externalPort, r->externalIp, g.gw->kind(), renewTime(now, r->lifetime)};
    ilog("portmap: tcp %d mapped to %s:%d via %s for %ds", port, m.externalIp, m.externalPort,
         m.via, static_cast<int>(r->lifetime.count()));
    next.push_back(std::move(m));
  }
  publish(std::move(next));
  return all;
}

void PortMapper::run() {
  Gateway g;
  std::unique_lock lock(mu_);
  while (!closing_) {
    lock.unlock();
    if (!g.gw) g.gw = findGateway(config_.discoverWait);
    bool ok = false;
    if (g.gw) {
      ok = mapAll(g);
      if (!ok && externalAddrs().empty()) g.gw.reset();  // look for a gateway again next time
    }
    lock.lock();
    // Everything mapped: wake for the first renewal; otherwise retry sooner.
    auto wakeAt = ok && !mappings_.empty() ? std::chrono::steady_clock::time_point::max()
                                           : std::chrono::steady_clock::now() + config_.retryEvery;
    for (const auto& m : mappings_) wakeAt = std::min(wakeAt, m.renewAt);
    cv_.wait_until(lock, wakeAt, [this] { return closing_; });
  }
  std::vector<PortMapping> held = std::move(mappings_);
  mappings_.clear();
  lock.unlock();
  if (g.gw) {
    for (const auto& m : held) g.gw->unmapTcp(m.internalPort, m.externalPort);
    if (!held.empty()) ilog("portmap: removed %d mapping(s)", static_cast<int>(held.size()));
  }
}

}  // namespace core
