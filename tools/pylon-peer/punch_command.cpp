#include "tools/pylon-peer/punch_command.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "p2p/dcutr/holepunch.hpp"
#include "tools/pylon-peer/relay_commands.hpp"

namespace peer_tool {
namespace {

using p2p::Multiaddr;

const auto kStarted = std::chrono::steady_clock::now();

// Every line carries "tMs", the milliseconds since the command started, so that a bed can
// time the steps (relayed to direct) from the output alone.
void printJson(nlohmann::json j) {
  j["tMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - kStarted)
                 .count();
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int failWith(const std::string& what) {
  std::fprintf(stderr, "pylon-peer: %s\n", what.c_str());
  return 1;
}

std::string_view kindText(p2p::dcutr::Event::Kind k) {
  using K = p2p::dcutr::Event::Kind;
  switch (k) {
    case K::kStart:
      return "start";
    case K::kAttempt:
      return "attempt";
    case K::kDirectDial:
      return "direct-dial";
    case K::kEnd:
      return "end";
    case K::kProtocolError:
      return "protocol-error";
  }
  return "other";
}

void printEvent(const p2p::dcutr::Event& e) {
  nlohmann::json j{{"event", "holepunch"}, {"kind", kindText(e.kind)}};
  if (e.kind == p2p::dcutr::Event::Kind::kStart) {
    nlohmann::json addrs = nlohmann::json::array();
    for (const auto& a : e.addrs) addrs.push_back(a.toString());
    j["addrs"] = addrs;
    j["rttMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.rtt).count();
  }
  if (e.kind == p2p::dcutr::Event::Kind::kAttempt) j["n"] = e.attempt;
  if (e.kind == p2p::dcutr::Event::Kind::kDirectDial || e.kind == p2p::dcutr::Event::Kind::kEnd) {
    j["ok"] = e.ok;
    j["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.elapsed).count();
  }
  if (!e.error.empty()) j["err"] = e.error;
  if (!e.transport.empty()) j["transport"] = e.transport;
  printJson(j);
}

// A direct connection to a peer other than the relays.
std::optional<p2p::ConnectionInfo> directConn(const p2p::Host& host,
                                              const std::vector<p2p::PeerId>& relays) {
  for (const auto& c : host.connections()) {
    if (c.limited || c.remote.isCircuit()) continue;
    if (std::find(relays.begin(), relays.end(), c.peer) != relays.end()) continue;
    return c;
  }
  return std::nullopt;
}

}  // namespace

int cmdPunch(const Args& args) {
  blockStopSignals();
  p2p::HostConfig cfg;
  for (const auto& text : args.all("listen")) {
    auto ma = Multiaddr::parse(text);
    if (!ma) return failWith(ma.error().message());
    cfg.listenAddrs.push_back(*ma);
  }
  if (cfg.listenAddrs.empty()) cfg.listenAddrs.push_back(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  cfg.agentVersion = "pylon-peer/1.0 punch";
  cfg.watchInterfaces = false;
  addRelayTransport(cfg);
  auto key = identityFrom(args);
  if (!key) return failWith(key.error().message());
  auto host = p2p::Host::create(std::move(*key), cfg);
  if (!host) return failWith(host.error().message());
  auto h = *host;
  bindRelayTransport(h);
  auto svc = p2p::dcutr::HolePunchService::create(h, printEvent);
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : h->addrs()) addrs.push_back(a.withPeerId(h->id()).toString());
  printJson({{"peerId", h->id().toBase58()}, {"addrs", addrs}});
  auto relayClient = startRelayClient(args, h);

  std::vector<p2p::PeerId> relays;
  for (const auto& text : args.all("relay")) {
    auto ma = Multiaddr::parse(text);
    if (ma && ma->peerId()) relays.push_back(*ma->peerId());
  }
  int timeout = 20;
  if (auto t = args.get("timeout")) timeout = std::atoi(t->c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  if (auto dial = args.get("dial")) {
    auto ma = Multiaddr::parse(*dial);
    if (!ma || !ma->peerId()) return failWith("--dial: not an address ending in /p2p/<id>");
    // The reservation first, so identify has told us our observed address.
    while (h->observedAddrs().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto st = h->connectSync(*ma->peerId(), {ma->withoutPeerId()}, {}, std::chrono::seconds(10));
    printJson({{"event", "relayed"}, {"ok", bool(st)}, {"err", st ? "" : st.error().message()}});
  }
  int rc = 1;
  while (std::chrono::steady_clock::now() < until) {
    if (auto c = directConn(*h, relays)) {
      printJson({{"event", "direct"},
                 {"peer", c->peer.toBase58()},
                 {"addr", c->remote.toString()},
                 {"dir", c->direction == p2p::Direction::kInbound ? "inbound" : "outbound"}});
      // Let the other end see it too before this one goes away.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rc = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) printJson({{"event", "timeout"}});
  relayClient.reset();
  h->close();
  return rc;
}

}  // namespace peer_tool
