/*
 * Runs a timer-driven loop that asks connected peers to dial this host back and folds their
 * answers into a verdict. run waits on wake_, calls round, then re-arms the timer; round picks the
 * addresses and servers, and ask carries out one exchange per server, one after another. stop and
 * refreshNow set a flag under mu_ and then post a cancel of wake_, so a sleeping loop wakes early
 * while a busy one finds the flag after its round.
 */
#include "p2p/autonat/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <random>

#include "p2p/net/delimited_io.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::autonat {

Client::Client(std::shared_ptr<Host> host, ClientConfig config)
    : host_(host),
      config_(config),
      wake_(host->executor(), asio::steady_timer::time_point::max()),
      verdict_(config.confidence) {}

std::shared_ptr<Client> Client::start(std::shared_ptr<Host> host, ClientConfig config) {
  std::shared_ptr<Client> self(new Client(host, config));
  asio::co_spawn(host->executor(), self->run(), asio::detached);
  return self;
}

void Client::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (auto host = host_.lock()) {
    // The timer belongs to the network thread, so the cancel is posted there; the flag is set
    // first so that the woken loop sees it.
    asio::post(host->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }
}

void Client::refreshNow() {
  {
    std::lock_guard lock(mu_);
    refresh_ = true;
    verdict_.clear();
    // Without this, servers asked within peerCooldown would be passed over in the fresh round.
    asked_.clear();
  }
  if (auto host = host_.lock()) {
    asio::post(host->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }
}

Reachability Client::reachability() const {
  std::lock_guard lock(mu_);
  return verdict_.current();
}

std::vector<Multiaddr> Client::addrsToTest(const Host& host, bool includeLoopback) {
  std::vector<Multiaddr> all = host.addrs();
  for (auto& a : host.observedAddrs()) all.push_back(std::move(a));
  std::vector<Multiaddr> out;
  for (auto& a : all) {
    if (a.isCircuit()) continue;
    auto ip = a.firstIp();
    if (!ip || ip->isUnspecified() || (ip->isLoopback() && !includeLoopback)) continue;
    Multiaddr plain = a.withoutPeerId();
    // Compared after the peer ID is removed, so an address listed both with and without it counts
    // once. Advertised addresses come first and so win when the cap cuts the list.
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
    if (out.size() == kMaxAddrs) break;
  }
  return out;
}

Task<void> Client::run() {
  auto self = shared_from_this();
  wake_.expires_after(config_.bootDelay);
  for (;;) {
    (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      // Cleared before the round, not after, so a refreshNow that arrives during it survives to
      // the check below and starts another round at once.
      refresh_ = false;
    }
    co_await round();
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
    if (refresh_) {
      wake_.expires_after(std::chrono::milliseconds(0));
    } else {
      wake_.expires_after(verdict_.current() == Reachability::kUnknown ? config_.retryInterval
                                                                       : config_.refreshInterval);
    }
  }
}

Task<void> Client::round() {
  auto host = host_.lock();
  if (!host) co_return;
  std::vector<Multiaddr> addrs = addrsToTest(*host, config_.includeLoopback);
  if (addrs.empty()) co_return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<PeerId> servers;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : host->connectedPeers()) {
      if (host->connectedness(p) != Connectedness::kConnected) continue;
      if (!host->peerStore().supports(p, kProtocol)) continue;
      auto it = asked_.find(p);
      // With a 60 s cooldown, a server stamped at 0 s is skipped by a round starting at 59 s and
      // eligible at 60 s.
      if (it != asked_.end() && now - it->second < config_.peerCooldown) continue;
      servers.push_back(p);
    }
  }
  std::shuffle(servers.begin(), servers.end(), std::mt19937(std::random_device{}()));
  if (servers.size() > config_.peersPerRound) servers.resize(config_.peersPerRound);
  // Drops the strong reference so that slow requests do not keep the host alive.
  host.reset();
  for (const auto& peer : servers) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      // Stamped before the request, so a server that fails or times out also gets its cooldown.
      asked_[peer] = now;
    }
    auto op = ask(peer, addrs);
    auto r = co_await net::withTimeout(std::move(op), config_.requestTimeout, "autonat request");
    if (!r) continue;
    if (r->status != ResponseStatus::kOk && r->status != ResponseStatus::kDialError) continue;
    std::optional<Reachability> changed;
    {
      std::lock_guard lock(mu_);
      changed = verdict_.record(peer, r->status == ResponseStatus::kOk);
    }
    // Emitted with mu_ released, so a handler run inside emit can call reachability() without
    // deadlock.
    if (changed) {
      if (auto h = host_.lock()) h->eventBus().emit(EvtLocalReachabilityChanged{*changed});
    }
  }
}

Task<Result<DialResponse>> Client::ask(PeerId peer, std::vector<Multiaddr> addrs) {
  auto host = host_.lock();
  if (!host) co_return fail(ErrorKind::kCancelled, "host gone");
  std::vector<std::string> protos{std::string(kProtocol)};
  StreamOptions so;
  so.dialIfNeeded = false;
  auto s = co_await host->newStream(peer, std::move(protos), so);
  if (!s) co_return fail(s.error());
  Message req;
  req.dial = Dial{host->id(), std::move(addrs)};
  host.reset();
  const Bytes body = encode(req);
  auto w = co_await net::writeDelimited(**s, body);
  if (!w) {
    (*s)->close();
    co_return fail(w.error());
  }
  auto resp = co_await net::readDelimited(**s, kMaxMessageSize, "autonat");
  (*s)->close();
  if (!resp) co_return fail(resp.error());
  auto m = decode(*resp);
  if (!m) co_return fail(m.error());
  // decode also accepts a DIAL, so a peer that sends one back is rejected here.
  if (!m->response) co_return fail(ErrorKind::kProtocol, "autonat answer is not a DIAL_RESPONSE");
  co_return std::move(*m->response);
}

}  // namespace p2p::autonat
