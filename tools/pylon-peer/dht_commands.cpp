/*
 * Performs one DHT operation on a host created for it and prints the answer as one JSON line.
 * cmdDht checks the bootstrap peers, identity and listen addresses, starts the host and then the
 * client on top of it, and runs one blocking call chosen by the first word. The outcome is kept in
 * rc so that operations which ran to an answer or an error share the closing steps at the end.
 * Stop signals are blocked at the start, which lets --stay wait for one after the answer.
 */
#include "tools/pylon-peer/dht_commands.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "p2p/base/multihash.hpp"
#include "p2p/host/host.hpp"
#include "p2p/kad/kad_client.hpp"

namespace peer_tool {
namespace {

using json = nlohmann::json;
using p2p::Multiaddr;
using namespace std::chrono_literals;

constexpr const char* kDhtHelp =
    "usage: pylon-peer dht provide TEXT | providers TEXT | find-peer PEERID\n"
    "         --bootstrap MULTIADDR... [--listen MULTIADDR]... [--seed HEX] [--timeout S]\n"
    "         [--stay]\n"
    "  Runs a DHT client on a bare host that bootstraps from the given peers (each ending in\n"
    "  /p2p/ID) and: provides the record of TEXT (its SHA-256 multihash, the key of a raw\n"
    "  CIDv1 of TEXT), looks up the providers of that record, or looks a peer's addresses\n"
    "  up. Prints one JSON line {\"ok\":true,\"self\",\"tookMs\",...} or {\"ok\":false,\"error\"}\n"
    "  and exits 1. --stay keeps the host running after the answer until SIGTERM.\n";

// The flush matters when stdout is a pipe: it is then fully buffered, and with --stay the process
// lives on, so a reader would not see the answer until the end.
void printLine(const json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Returns the exit status, so a caller can print and leave with "return failed(...)", or print and
// go on to the closing steps with "rc = failed(...)".
int failed(const p2p::Error& e) {
  printLine({{"ok", false}, {"error", e.message()}});
  return 1;
}

json addrsJson(const std::vector<Multiaddr>& addrs) {
  // Starts as an array because a default json value is null: with no addresses this prints [] and
  // not null.
  json out = json::array();
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

}  // namespace

int cmdDht(const Args& args) {
  if (args.has("help") || args.positional.size() < 2) {
    std::fputs(kDhtHelp, args.has("help") ? stdout : stderr);
    return args.has("help") ? 0 : 2;
  }
  // Done before the host exists, because new threads inherit the signal mask. A thread with
  // SIGTERM unblocked could be given the signal, and the process would end instead of waking
  // sigwait.
  sigset_t stop = blockStopSignals();
  const std::string& what = args.positional[0];
  const std::string& subject = args.positional[1];

  p2p::kad::KadConfig cfg;
  for (const auto& text : args.all("bootstrap")) {
    auto ma = Multiaddr::parse(text);
    if (!ma || !ma->peerId()) {
      return failed(p2p::Error(p2p::ErrorKind::kInvalidArgument,
                               "--bootstrap wants a multiaddr ending in /p2p/ID: " + text));
    }
    cfg.bootstrap.push_back({*ma->peerId(), {ma->withoutPeerId()}});
  }
  std::chrono::milliseconds timeout = 30s;
  if (auto t = args.get("timeout")) timeout = std::chrono::milliseconds(std::stoll(*t) * 1000);

  auto key = identityFrom(args);
  if (!key) return failed(key.error());
  std::vector<Multiaddr> listen;
  for (const auto& text : args.all("listen")) {
    auto ma = Multiaddr::parse(text);
    if (!ma) return failed(ma.error());
    listen.push_back(*ma);
  }
  // Port 0 lets the system pick a free port, so several runs can share one machine, and loopback
  // keeps the default host off the network.
  if (listen.empty()) listen.push_back(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  p2p::HostConfig hc;
  hc.agentVersion = "pylon-peer/1.0";
  hc.watchInterfaces = false;
  auto host = p2p::Host::create(std::move(*key), hc);
  if (!host) return failed(host.error());
  if (auto st = (*host)->listen(listen); !st) return failed(st.error());
  // cfg is moved away here, so the bootstrap list has to be complete by now. The host is already
  // listening when the client starts.
  auto dht = p2p::kad::KadClient::create(*host, std::move(cfg));
  dht->start();

  // The DHT key is the multihash and not the text: a code byte, a length byte and the 32-byte
  // digest, 34 bytes in all. find-peer doesn't use it and parses the subject as a peer ID instead.
  const p2p::Bytes record = p2p::sha256Multihash(p2p::asBytes(subject)).encode();
  // Timing begins once host and client have been started, so tookMs leaves out the setup above.
  // The steady clock keeps it right if the system time is changed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  auto tookMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  json out{{"ok", true}, {"self", (*host)->id().toBase58()}};
  int rc = 0;
  if (what == "provide") {
    if (auto st = dht->provideSync(record, timeout); !st) {
      rc = failed(st.error());
    } else {
      out["tookMs"] = tookMs();
      out["addrs"] = addrsJson((*host)->addrs());
      printLine(out);
    }
  } else if (what == "providers") {
    // Stops at the first provider: the time to find one is what a lookup by code costs.
    const size_t count = args.has("all") ? 20 : 1;
    auto found = dht->findProvidersSync(record, count, timeout, {}, {});
    if (!found) {
      rc = failed(found.error());
    } else {
      json list = json::array();
      for (const auto& p : *found) {
        list.push_back({{"id", p.id.toBase58()}, {"addrs", addrsJson(p.addrs)}});
      }
      out["tookMs"] = tookMs();
      out["providers"] = list;
      printLine(out);
    }
  } else if (what == "find-peer") {
    auto peer = p2p::PeerId::parse(subject);
    if (!peer) return failed(peer.error());
    auto found = dht->findPeerSync(*peer, timeout);
    if (!found) {
      rc = failed(found.error());
    } else {
      out["tookMs"] = tookMs();
      out["id"] = found->id.toBase58();
      out["addrs"] = addrsJson(found->addrs);
      printLine(out);
    }
  } else {
    std::fputs(kDhtHelp, stderr);
    rc = 2;
  }
  // Only a successful run stays; a failure goes straight to closing. A stop signal that came
  // during the lookup is still pending, so sigwait returns with it at once.
  if (rc == 0 && args.has("stay")) {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  // The client works through the host, so it is closed first.
  dht->close();
  (*host)->close();
  return rc;
}

}  // namespace peer_tool
