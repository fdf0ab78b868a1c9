#include "tools/pylon-peer/p2p_commands.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "p2p/host/host.hpp"
#include "tools/pylon-peer/nat_commands.hpp"
#include "tools/pylon-peer/relay_commands.hpp"

namespace peer_tool {
namespace {

using p2p::Bytes;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::Task;
namespace asio = boost::asio;

void printLine(const nlohmann::json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int failWith(const p2p::Error& e) {
  std::fprintf(stderr, "pylon-peer: %s\n", e.message().c_str());
  return 1;
}

Task<void> serveEcho(p2p::StreamPtr s) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r) {
      s->close();
      co_return;
    }
    if (*r == 0) break;
    if (auto st = co_await s->write(p2p::BytesView(buf.data(), *r)); !st) {
      s->close();
      co_return;
    }
  }
  (void)co_await s->closeWrite();
}

p2p::Result<std::shared_ptr<p2p::Host>> makeHost(const Args& args, std::vector<Multiaddr> listen) {
  auto key = identityFrom(args);
  if (!key) return p2p::fail(key.error());
  p2p::HostConfig cfg;
  cfg.listenAddrs = std::move(listen);
  cfg.agentVersion = "pylon-peer/1.0";
  addRelayTransport(cfg);
  addMappedAddrs(cfg);
  auto host = p2p::Host::create(std::move(*key), cfg);
  if (host) bindRelayTransport(*host);
  return host;
}

struct Target {
  PeerId peer;
  Multiaddr addr;
};

p2p::Result<Target> parseTarget(const Args& args) {
  if (args.positional.empty()) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "missing address");
  }
  auto ma = Multiaddr::parse(args.positional[0]);
  if (!ma) return p2p::fail(ma.error());
  auto id = ma->peerId();
  if (!id) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "the address must end in /p2p/<peer id>");
  }
  return Target{*id, ma->withoutPeerId()};
}

}  // namespace

int cmdListen(const Args& args) {
  sigset_t stop = blockStopSignals();
  std::vector<Multiaddr> listen;
  for (const auto& text : args.all("listen")) {
    auto ma = Multiaddr::parse(text);
    if (!ma) return failWith(ma.error());
    listen.push_back(*ma);
  }
  if (listen.empty()) {
    listen.push_back(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
    listen.push_back(*Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    listen.push_back(*Multiaddr::parse("/ip6/::/tcp/0"));
    listen.push_back(*Multiaddr::parse("/ip6/::/udp/0/quic-v1"));
  }
  auto host = makeHost(args, listen);
  if (!host) {
    // An IPv6-less machine: listen on IPv4 alone.
    if (args.all("listen").empty()) {
      listen.resize(2);
      host = makeHost(args, listen);
    }
    if (!host) return failWith(host.error());
  }
  auto h = *host;
  h->setStreamHandler(kEchoProtocol, serveEcho);
  auto relayClient = startRelayClient(args, h);
  h->addNotifiee({[](const p2p::ConnectionInfo& c) {
                    printLine({{"event", "connected"},
                               {"peer", c.peer.toBase58()},
                               {"remote", c.remote.toString()},
                               {"limited", c.limited},
                               {"direction",
                                c.direction == p2p::Direction::kInbound ? "inbound" : "outbound"}});
                  },
                  [](const p2p::ConnectionInfo& c) {
                    printLine({{"event", "disconnected"}, {"peer", c.peer.toBase58()}});
                  }});
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : h->addrs()) addrs.push_back(a.withPeerId(h->id()).toString());
  printLine({{"peerId", h->id().toBase58()}, {"addrs", addrs}});
  auto nat = startNatHelpers(args, h);
  int sig = 0;
  sigwait(&stop, &sig);
  nat.reset();
  relayClient.reset();
  h->close();
  return 0;
}

int cmdPing(const Args& args) {
  auto target = parseTarget(args);
  if (!target) return failWith(target.error());
  auto host = makeHost(args, {});
  if (!host) return failWith(host.error());
  auto h = *host;
  const int count = std::stoi(args.get("count").value_or("3"));
  auto st = h->connectSync(target->peer, {target->addr}, {}, std::chrono::seconds(20));
  if (!st) return failWith(st.error());
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto rtt = h->pingSync(target->peer, std::chrono::seconds(10));
    if (!rtt) {
      ++failures;
      std::fprintf(stderr, "ping failed: %s\n", rtt.error().message().c_str());
      continue;
    }
    printLine({{"event", "pong"},
               {"peer", target->peer.toBase58()},
               {"rttMicros", std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()},
               {"agent", h->peerStore().agent(target->peer)}});
  }
  h->close();
  return failures == 0 ? 0 : 1;
}

int cmdEcho(const Args& args) {
  auto target = parseTarget(args);
  if (!target) return failWith(target.error());
  Bytes data;
  if (auto n = args.get("bytes")) {
    data.resize(std::stoull(*n));
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    for (size_t i = data.size() / 8 * 8; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  } else {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto host = makeHost(args, {});
  if (!host) return failWith(host.error());
  auto h = *host;
  auto st = h->connectSync(target->peer, {target->addr}, {}, std::chrono::seconds(20));
  if (!st) return failWith(st.error());

  // `--protocol P` echoes over P instead (tests point it at misbehaving handlers).
  const std::string protocol = args.get("protocol").value_or(kEchoProtocol);
  auto run = [](std::shared_ptr<p2p::Host> h, PeerId peer, const Bytes& data,
                const std::string& protocol) -> Task<p2p::Result<double>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> protos{protocol};
    // A relayed peer is echoed through its circuit (within the relay's limits). The options
    // are a named local: GCC 12 destroys a braced temporary in a co_await argument twice.
    p2p::StreamOptions opts;
    opts.allowLimited = true;
    opts.reason = "echo";
    auto s = co_await h->newStream(peer, std::move(protos), std::move(opts));
    if (!s) co_return p2p::fail(s.error());
    auto stream = *s;
    const auto start = std::chrono::steady_clock::now();
    auto writer = [](p2p::StreamPtr s, const Bytes& data) -> Task<p2p::Status> {
      constexpr size_t kChunk = 256 * 1024;
      for (size_t off = 0; off < data.size(); off += kChunk) {
        auto st = co_await s->write(
            p2p::BytesView(data.data() + off, std::min(kChunk, data.size() - off)));
        if (!st) co_return st;
      }
      co_return co_await s->closeWrite();
    };
    auto reader = [](p2p::StreamPtr s, const Bytes& data) -> Task<p2p::Status> {
      Bytes buf(256 * 1024);
      size_t got = 0;
      for (;;) {
        auto r = co_await s->readSome(buf);
        if (!r) co_return p2p::fail(r.error());
        if (*r == 0) break;
        if (got + *r > data.size() || std::memcmp(buf.data(), data.data() + got, *r) != 0) {
          co_return p2p::fail(p2p::ErrorKind::kProtocol,
                              "echo differs at byte " + std::to_string(got));
        }
        got += *r;
      }
      if (got != data.size()) {
        co_return p2p::fail(p2p::ErrorKind::kProtocol, "echo ended after " + std::to_string(got) +
                                                           " of " + std::to_string(data.size()) +
                                                           " bytes");
      }
      co_return p2p::Status{};
    };
    auto [w, r] = co_await (writer(stream, data) && reader(stream, data));
    if (!w) co_return p2p::fail(w.error());
    if (!r) co_return p2p::fail(r.error());
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // `--streams N` runs N echoes of the data at once, each on a stream of its own.
  const size_t streams = std::stoull(args.get("streams").value_or("1"));
  std::vector<std::future<p2p::Result<double>>> runs;
  for (size_t i = 0; i < std::max<size_t>(streams, 1); ++i) {
    runs.push_back(
        asio::co_spawn(h->executor(), run(h, target->peer, data, protocol), asio::use_future));
  }
  p2p::Result<double> secs = 0.0;
  for (auto& f : runs) {
    auto one = f.get();
    if (!one && secs) secs = p2p::fail(one.error());
    if (one && secs) secs = std::max(*secs, *one);
  }
  h->close();
  if (!secs) return failWith(secs.error());
  printLine({{"event", "echo"},
             {"bytes", data.size()},
             {"seconds", *secs},
             {"MBps", *secs > 0 ? static_cast<double>(data.size()) / *secs / 1e6 : 0.0},
             {"ok", true}});
  return 0;
}

}  // namespace peer_tool
