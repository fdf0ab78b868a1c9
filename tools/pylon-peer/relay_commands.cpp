#include "tools/pylon-peer/relay_commands.hpp"

#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "p2p/relay/auto_relay.hpp"
#include "p2p/relay/hop_server.hpp"
#include "p2p/relay/relay_transport.hpp"

namespace peer_tool {
namespace {

using p2p::Multiaddr;

void printJson(const nlohmann::json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int failWith(const std::string& what) {
  std::fprintf(stderr, "pylon-peer: %s\n", what.c_str());
  return 1;
}

// Transports made for a host, by the identity they were made with, until the host binds them.
std::mutex pendingMu;
std::map<std::string, std::shared_ptr<p2p::circuit::RelayTransport>> pending;

std::optional<uint64_t> number(const Args& args, const std::string& name) {
  auto v = args.get(name);
  if (!v) return std::nullopt;
  try {
    return std::stoull(*v);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void addRelayTransport(p2p::HostConfig& cfg) {
  cfg.transports = [](const p2p::PrivateKey& key) {
    auto t = p2p::net::defaultTransports(key);
    auto relay = std::make_shared<p2p::circuit::RelayTransport>(key);
    t.push_back(relay);
    std::lock_guard lock(pendingMu);
    pending[p2p::PeerId::fromPublicKey(key.publicKey()).toBase58()] = relay;
    return t;
  };
}

void bindRelayTransport(const std::shared_ptr<p2p::Host>& host) {
  std::shared_ptr<p2p::circuit::RelayTransport> relay;
  {
    std::lock_guard lock(pendingMu);
    auto it = pending.find(host->id().toBase58());
    if (it == pending.end()) return;
    relay = it->second;
    pending.erase(it);
  }
  relay->bind(host);
}

std::shared_ptr<void> startRelayClient(const Args& args, const std::shared_ptr<p2p::Host>& host) {
  std::vector<p2p::circuit::RelayCandidate> relays;
  for (const auto& text : args.all("relay")) {
    auto ma = Multiaddr::parse(text);
    if (!ma || !ma->peerId()) {
      std::fprintf(stderr, "pylon-peer: --relay %s: not an address ending in /p2p/<id>\n",
                   text.c_str());
      continue;
    }
    relays.push_back({*ma->peerId(), {ma->withoutPeerId()}});
  }
  if (relays.empty()) return nullptr;
  if (auto st = host->listen({*Multiaddr::parse("/p2p-circuit")}); !st) {
    std::fprintf(stderr, "pylon-peer: %s\n", st.error().message().c_str());
    return nullptr;
  }
  struct Client {
    std::shared_ptr<p2p::circuit::AutoRelay> relay;
    std::shared_ptr<p2p::Subscription> sub;
    std::thread printer;
    ~Client() {
      sub->close();
      if (printer.joinable()) printer.join();
      relay->stop();
    }
  };
  auto c = std::make_shared<Client>();
  c->sub = host->eventBus().subscribe({p2p::eventTypeOf<p2p::EvtRelayAddressesUpdated>()});
  c->printer = std::thread([sub = c->sub, self = host->id()] {
    while (!sub->closed()) {
      auto ev = sub->next(std::chrono::milliseconds(500));
      auto* r = ev ? std::get_if<p2p::EvtRelayAddressesUpdated>(&*ev) : nullptr;
      if (!r) continue;
      nlohmann::json addrs = nlohmann::json::array();
      for (const auto& a : r->relayAddrs) addrs.push_back(a.withPeerId(self).toString());
      printJson({{"event", "reserved"}, {"addrs", addrs}});
    }
  });
  p2p::circuit::AutoRelayConfig cfg;
  cfg.bootDelay = std::chrono::seconds(0);
  cfg.backoff = std::chrono::seconds(5);
  cfg.minInterval = std::chrono::seconds(2);
  c->relay = p2p::circuit::AutoRelay::start(
      host, [relays](size_t) { return relays; }, cfg);
  return c;
}

int cmdRelay(const Args& args) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  p2p::HostConfig cfg;
  for (const auto& text : args.all("listen")) {
    auto ma = Multiaddr::parse(text);
    if (!ma) return failWith(ma.error().message());
    cfg.listenAddrs.push_back(*ma);
  }
  if (cfg.listenAddrs.empty()) cfg.listenAddrs.push_back(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  cfg.agentVersion = "pylon-peer/1.0 relay";
  p2p::circuit::HopConfig hop;
  if (auto n = number(args, "max-reservations")) hop.maxReservations = *n;
  if (auto n = number(args, "duration")) hop.durationSeconds = static_cast<uint32_t>(*n);
  if (auto n = number(args, "data")) hop.dataBytes = *n;
  auto key = identityFrom(args);
  if (!key) return failWith(key.error().message());
  auto host = p2p::Host::create(std::move(*key), cfg);
  if (!host) return failWith(host.error().message());
  auto h = *host;
  auto server = p2p::circuit::HopServer::start(h, hop);
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : h->addrs()) addrs.push_back(a.withPeerId(h->id()).toString());
  printJson({{"peerId", h->id().toBase58()},
             {"addrs", addrs},
             {"limit", {{"duration", hop.durationSeconds}, {"data", hop.dataBytes}}}});
  int sig = 0;
  sigwait(&stop, &sig);
  server->stop();
  h->close();
  return 0;
}

}  // namespace peer_tool
