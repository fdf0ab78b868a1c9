// AutoNAT client and server of our stack over loopback: three servers agree that a host
// listening where it says is reachable and that one advertising a dead port is not; the
// server refuses requests for another peer and floods from one peer.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/autonat/client.hpp"
#include "p2p/autonat/server.hpp"
#include "p2p/base/io.hpp"
#include "p2p/base/uvarint_frame.hpp"
#include "p2p/host/blocking_stream.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

std::shared_ptr<Host> makeHost(uint8_t seed, HostConfig cfg = {}) {
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.watchInterfaces = false;
  auto h = Host::create(keyFromSeedByte(seed), cfg);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return *h;
}

ClientConfig quickClient() {
  ClientConfig cc;
  cc.bootDelay = 50ms;
  cc.retryInterval = 200ms;
  cc.refreshInterval = 10s;
  cc.requestTimeout = 5s;
  cc.peerCooldown = 100ms;
  cc.includeLoopback = true;
  return cc;
}

struct Servers {
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Server>> servers;
  explicit Servers(ServerConfig sc) {
    sc.allowNonPublic = true;
    for (uint8_t i = 0; i < 3; ++i) {
      hosts.push_back(makeHost(10 + i));
      servers.push_back(*Server::start(hosts.back(), sc));
    }
  }
  ~Servers() {
    for (auto& s : servers) s->stop();
    for (auto& h : hosts) h->close();
  }
  void connect(Host& h) {
    for (auto& s : hosts) ASSERT_TRUE(h.connectSync(s->id(), s->listenAddrs(), {}, 5s));
  }
};

Reachability waitVerdict(Client& c, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && c.reachability() == Reachability::kUnknown) {
    std::this_thread::sleep_for(20ms);
  }
  return c.reachability();
}

TEST(Autonat, ReachableHostIsPublicAndDeadPortIsPrivate) {
  ServerConfig sc;
  sc.dialTimeout = 2s;
  Servers servers(sc);

  auto open = makeHost(1);
  servers.connect(*open);
  auto sub = open->eventBus().subscribe({eventTypeOf<EvtLocalReachabilityChanged>()});
  auto c = Client::start(open, quickClient());
  EXPECT_EQ(waitVerdict(*c, 8s), Reachability::kPublic);
  auto ev = sub->next(1s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<EvtLocalReachabilityChanged>(*ev).reachability, Reachability::kPublic);
  c->stop();
  open->close();

  HostConfig closedCfg;
  closedCfg.addrsFactory = [](std::vector<Multiaddr>) {
    return std::vector<Multiaddr>{*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")};
  };
  auto closed = makeHost(2, closedCfg);
  servers.connect(*closed);
  auto c2 = Client::start(closed, quickClient());
  EXPECT_EQ(waitVerdict(*c2, 8s), Reachability::kPrivate);
  c2->stop();
  closed->close();
}

// Sends one DIAL as `asking` over a fresh stream and returns the answer's status.
std::optional<ResponseStatus> askRaw(Host& from, const PeerId& server, const PeerId& asking,
                                     const Multiaddr& addr) {
  auto s = from.newStreamSync(server, {std::string(kProtocol)}, {}, 5s);
  if (!s) return std::nullopt;
  BlockingStream bs(*s);
  Message m;
  m.dial = Dial{asking, {addr}};
  if (!bs.writeAll(encodeFrame(encode(m)))) return std::nullopt;
  Bytes got;
  std::array<uint8_t, 512> buf{};
  bs.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto n = bs.readSome(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  bs.close();
  auto frame = decodeFrame(got, kMaxMessageSize);
  if (!frame || !*frame) return std::nullopt;
  auto r = decode((*frame)->payload);
  if (!r || !r->response) return std::nullopt;
  return r->response->status;
}

TEST(Autonat, ServerRefusesOtherPeersAndFloods) {
  ServerConfig sc;
  sc.dialTimeout = 2s;
  sc.perPeerPerMinute = 2;
  Servers servers(sc);
  auto h = makeHost(3);
  servers.connect(*h);
  const PeerId server = servers.hosts[0]->id();
  const Multiaddr self = h->listenAddrs().front();
  struct Case {
    const char* what;
    PeerId asking;
    Multiaddr addr;
    ResponseStatus want;
  };
  const Case cases[] = {
      {"for another peer", peerFromSeedByte(99), self, ResponseStatus::kBadRequest},
      {"another IP", h->id(), *Multiaddr::parse("/ip4/10.9.9.9/tcp/4001"),
       ResponseStatus::kDialRefused},
      {"own address", h->id(), self, ResponseStatus::kOk},
      {"dead port", h->id(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"), ResponseStatus::kDialError},
      {"over the per-peer rate", h->id(), self, ResponseStatus::kDialRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(askRaw(*h, server, c.asking, c.addr), c.want);
  }
  h->close();
}

}  // namespace
}  // namespace p2p::autonat
