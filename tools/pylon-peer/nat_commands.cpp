/*
 * Adds optional NAT helpers to a host that is already listening: a port mapper, an AutoNAT server
 * and an AutoNAT client. startNatHelpers starts those the flags ask for and hands back one opaque
 * handle, whose release stops them. Mapped addresses travel from the mapper's callback through
 * mappedNow to the address filter that addMappedAddrs puts in the host config, so that call has to
 * come before the host is created. The callback then has the client ask again through
 * askingClient; mappedMu guards both shared values.
 */
#include "tools/pylon-peer/nat_commands.hpp"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/connectivity/portmap.hpp"
#include "core/log/filelog.hpp"
#include "p2p/autonat/client.hpp"
#include "p2p/autonat/server.hpp"

namespace peer_tool {
namespace {

struct Running {
  std::shared_ptr<p2p::autonat::Server> server;
  std::shared_ptr<p2p::autonat::Client> client;
  std::unique_ptr<core::PortMapper> mapper;
  std::shared_ptr<p2p::Subscription> sub;
  std::thread printer;
  // The mapper goes first because its callback uses the client. The subscription is closed before
  // the join, since the printer loop ends only once it sees that, and a thread still joinable when
  // destroyed would terminate the process. Helpers that were not started are null and skipped.
  ~Running() {
    if (mapper) mapper->close();
    if (client) client->stop();
    if (sub) sub->close();
    if (printer.joinable()) printer.join();
    if (server) server->stop();
  }
};

const char* reachText(p2p::Reachability r) {
  switch (r) {
    case p2p::Reachability::kPublic:
      return "Public";
    case p2p::Reachability::kPrivate:
      return "Private";
    default:
      return "Unknown";
  }
}

// The gateway's external addresses of this process's one host, for its address filter.
std::mutex mappedMu;
// Replaced as a whole on each change, so an address the gateway no longer gives disappears. Read
// and written under mappedMu.
std::vector<p2p::Multiaddr> mappedNow;
// The AutoNAT client asks again when the mapped addresses change.
std::weak_ptr<p2p::autonat::Client> askingClient;

// One fwrite per line, because the mapper's callback and the printer thread both print, and the
// stream is locked only for the length of a call.
void printLine(const nlohmann::json& j) {
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void addMappedAddrs(p2p::HostConfig& cfg) {
  // Takes mappedMu, so code that holds this lock must not ask the host for its addresses. Before
  // the first mapping mappedNow is empty and the list comes back unchanged.
  cfg.addrsFactory = [](std::vector<p2p::Multiaddr> addrs) {
    std::lock_guard lock(mappedMu);
    addrs.insert(addrs.end(), mappedNow.begin(), mappedNow.end());
    return addrs;
  };
}

std::shared_ptr<void> startNatHelpers(const Args& args, const std::shared_ptr<p2p::Host>& host) {
  const bool serve = args.get("autonat-server").value_or("off") == "on";
  const bool portmap = args.get("portmap").value_or("off") == "on";
  const auto ask = args.all("autonat-ask");
  if (!serve && !portmap && ask.empty()) return nullptr;
  auto run = std::make_shared<Running>();
  if (portmap) {
    // The mapper's log lines, for the test beds' eyes.
    core::setInfoLogHook([](std::string_view line) {
      std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
    });
    core::PortMapConfig pc;
    pc.lease = std::chrono::seconds(120);
    pc.retryFirst = std::chrono::seconds(1);
    pc.retryMax = std::chrono::seconds(8);
    pc.discoverWait = std::chrono::milliseconds(1000);
    // Weak, so that the callback kept by the mapper doesn't keep the host alive.
    std::weak_ptr<p2p::Host> weak = host;
    auto onChange = [weak](std::vector<p2p::Multiaddr> mapped) {
      nlohmann::json addrs = nlohmann::json::array();
      for (const auto& a : mapped) addrs.push_back(a.toString());
      // Copied out under the lock and used after it. The lock has to be released before h->addrs()
      // below, which can run the address filter: that locks mappedMu again, and a std::mutex can't
      // be taken twice by one thread.
      std::shared_ptr<p2p::autonat::Client> client;
      {
        std::lock_guard lock(mappedMu);
        mappedNow = std::move(mapped);
        client = askingClient.lock();
      }
      // What the host now advertises (identify, AutoNAT dial-backs), mapped addresses included.
      nlohmann::json advertised = nlohmann::json::array();
      if (auto h = weak.lock()) {
        for (const auto& a : h->addrs()) advertised.push_back(a.toString());
      }
      printLine({{"event", "mapped"}, {"addrs", addrs}, {"advertised", advertised}});
      // Comes after mappedNow was replaced, so the new request is made with the new addresses in
      // place.
      if (client) client->refreshNow();
    };
    run->mapper = core::PortMapper::start(core::portsToMap(host->listenAddrs()), pc, onChange);
  }
  if (serve) {
    p2p::autonat::ServerConfig sc;
    sc.allowNonPublic = true;
    sc.dialTimeout = std::chrono::seconds(5);
    auto s = p2p::autonat::Server::start(host, sc);
    if (!s) {
      // A server that fails to start is reported and left null; the other helpers still start.
      std::fprintf(stderr, "pylon-peer: autonat server: %s\n", s.error().message().c_str());
    } else {
      run->server = *s;
    }
  }
  if (!ask.empty()) {
    for (const auto& text : ask) {
      auto ma = p2p::Multiaddr::parse(text);
      if (!ma || !ma->peerId()) {
        std::fprintf(stderr, "pylon-peer: bad --autonat-ask %s\n", text.c_str());
        continue;
      }
      auto st =
          host->connectSync(*ma->peerId(), {ma->withoutPeerId()}, {}, std::chrono::seconds(10));
      if (!st)
        std::fprintf(stderr, "pylon-peer: %s: %s\n", text.c_str(), st.error().message().c_str());
    }
    // Subscribed before the client starts, so that its first verdict isn't missed.
    run->sub = host->eventBus().subscribe({p2p::eventTypeOf<p2p::EvtLocalReachabilityChanged>()});
    run->printer = std::thread([sub = run->sub] {
      // next() waits 500 ms at most, so a closed subscription is noticed within about that time,
      // which bounds the join in ~Running.
      while (!sub->closed()) {
        auto ev = sub->next(std::chrono::milliseconds(500));
        if (!ev) continue;
        if (auto* r = std::get_if<p2p::EvtLocalReachabilityChanged>(&*ev)) {
          printLine({{"event", "reachability"}, {"value", reachText(r->reachability)}});
        }
      }
    });
    // The app's timing (boot delay, retries, timeouts) on request; else a quick one.
    p2p::autonat::ClientConfig cc;
    if (args.get("autonat-timing").value_or("quick") != "app") {
      cc.bootDelay = std::chrono::milliseconds(500);
      cc.retryInterval = std::chrono::seconds(1);
      cc.refreshInterval = std::chrono::seconds(30);
      cc.requestTimeout = std::chrono::seconds(10);
      cc.peerCooldown = std::chrono::seconds(5);
    }
    run->client = p2p::autonat::Client::start(host, cc);
    // The callback may already be running on another thread, hence the lock. A mapping that came
    // before this line found no client to refresh, but its addresses were already stored.
    std::lock_guard lock(mappedMu);
    askingClient = run->client;
  }
  // Becomes a shared_ptr<void>, which still runs ~Running when the last copy goes.
  return run;
}

}  // namespace peer_tool
