// The host's bookkeeping parts: peer store, connection manager, resource limits, event bus
// and bandwidth counter, each driven by a manual clock where time matters.
#include <gtest/gtest.h>

#include "p2p/host/bandwidth.hpp"
#include "p2p/host/conn_manager.hpp"
#include "p2p/host/event_bus.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/resource_manager.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

PeerId peerN(uint8_t n) { return testsupport::peerFromSeedByte(n); }

Multiaddr ma(const char* text) { return *Multiaddr::parse(text); }

struct ManualClock {
  SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(PeerStore, AddressLifetimes) {
  ManualClock clock;
  PeerStore ps(clock.fn());
  const PeerId p = peerN(1);
  const Multiaddr a = ma("/ip4/1.2.3.4/tcp/1"), b = ma("/ip4/1.2.3.4/tcp/2");
  ps.addAddrs(p, std::vector{a}, 10min);
  ps.addAddrs(p, std::vector{b}, 1min);
  EXPECT_EQ(ps.addrs(p), (std::vector{a, b}));
  // Adding again with a shorter lifetime keeps the longer one.
  ps.addAddrs(p, std::vector{a}, 1s);
  clock.now += 2min;
  EXPECT_EQ(ps.addrs(p), std::vector{a});
  // A zero lifetime removes; a /p2p suffix names the same address.
  ps.setAddrs(p, std::vector{a.withPeerId(p)}, 0s);
  EXPECT_TRUE(ps.addrs(p).empty());
  ps.recordLatency(p, 100ms);
  ps.recordLatency(p, 200ms);
  EXPECT_EQ(ps.latency(p), 110ms);
}

TEST(ConnManager, TrimsUnprotectedOldConnectionsDownToLowWater) {
  ConnManager cm({.lowWater = 2, .highWater = 4, .grace = std::chrono::seconds(60)});
  const auto now = std::chrono::system_clock::now();
  std::vector<ConnectionInfo> conns;
  for (uint8_t i = 1; i <= 6; ++i) {
    ConnectionInfo c;
    c.id = i;
    c.peer = peerN(i);
    c.opened = now - std::chrono::minutes(10) + std::chrono::seconds(i);
    conns.push_back(c);
  }
  conns[5].opened = now;  // still in its grace period
  cm.protect(peerN(1), "paired");
  auto victims = cm.trimVictims(conns, now);
  // Six live, low water two: four go, never the protected one or the young one.
  ASSERT_EQ(victims.size(), 4u);
  EXPECT_EQ(std::count(victims.begin(), victims.end(), 1u), 0);
  EXPECT_EQ(std::count(victims.begin(), victims.end(), 6u), 0);
  EXPECT_TRUE(cm.trimVictims(std::span(conns).first(4), now).empty());
  EXPECT_FALSE(cm.unprotect(peerN(1), "paired"));
  EXPECT_FALSE(cm.isProtected(peerN(1)));
}

TEST(ResourceManager, PerPeerCapsAndRelease) {
  ResourceLimits limits;
  limits.peerConnsInbound = 2;
  auto rm = ResourceManager::create(limits);
  const PeerId p = peerN(1);
  std::vector<std::unique_ptr<ConnReservation>> held;
  for (int i = 0; i < 2; ++i) {
    auto r = rm->openConnection(Direction::kInbound, true);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE((*r)->setPeer(p));
    held.push_back(std::move(*r));
  }
  auto third = rm->openConnection(Direction::kInbound, true);
  ASSERT_TRUE(third.has_value());
  auto refused = (*third)->setPeer(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrorKind::kResourceLimit));
  EXPECT_NE(refused.error().message().find("resource limit exceeded"), std::string::npos);
  third->reset();
  held.pop_back();
  EXPECT_EQ(rm->peer(p).inbound, 1u);
  EXPECT_EQ(rm->total().transient, 0u);
}

TEST(ResourceManager, HandshakesAreCappedPerSourceAndOwnDialsAreNotCounted) {
  ResourceLimits limits;
  limits.transientConns = 6;
  limits.transientPerSource = 2;
  auto rm = ResourceManager::create(limits);
  const auto source = [](const char* a) { return sourceKey(*Multiaddr::parse(a)); };
  EXPECT_EQ(source("/ip6/2001:db8:1:2::5/tcp/1"), source("/ip6/2001:db8:1:2:ffff::9/tcp/2"));
  EXPECT_NE(source("/ip6/2001:db8:1:2::5/tcp/1"), source("/ip6/2001:db8:1:3::5/tcp/1"));
  EXPECT_NE(source("/ip4/10.0.0.1/tcp/1"), source("/ip4/10.0.0.2/tcp/1"));

  std::vector<std::unique_ptr<ConnReservation>> held;
  auto open = [&](const char* from) {
    auto r = rm->openConnection(Direction::kInbound, true, source(from));
    if (!r) return false;
    held.push_back(std::move(*r));
    return true;
  };
  // A silent flood from one address holds two handshake slots, not all of them.
  EXPECT_TRUE(open("/ip4/10.0.0.9/tcp/1"));
  EXPECT_TRUE(open("/ip4/10.0.0.9/tcp/2"));
  EXPECT_FALSE(open("/ip4/10.0.0.9/tcp/3"));
  EXPECT_TRUE(open("/ip4/10.0.0.7/tcp/1"));  // the paired app still gets in
  // A handshake that completes gives its slot back.
  ASSERT_TRUE(held.back()->setPeer(peerN(1)));
  EXPECT_TRUE(open("/ip4/10.0.0.7/tcp/2"));
  EXPECT_TRUE(open("/ip4/10.0.0.7/tcp/3"));
  held.erase(held.begin());  // a failed one too
  EXPECT_TRUE(open("/ip4/10.0.0.9/tcp/4"));
  // The host's own dials never take a handshake slot.
  for (int i = 0; i < 10; ++i) {
    auto out = rm->openConnection(Direction::kOutbound, true);
    ASSERT_TRUE(out.has_value());
    held.push_back(std::move(*out));
  }
  EXPECT_EQ(rm->total().transient, 4u);
  held.clear();
  EXPECT_EQ(rm->total().transient, 0u);
}

TEST(EventBus, DeliversSubscribedTypesAndDropsOldestWhenFull) {
  auto bus = EventBus::create();
  auto sub = bus->subscribe({eventTypeOf<EvtLocalReachabilityChanged>()});
  bus->emit(EvtLocalAddressesUpdated{});
  bus->emit(EvtLocalReachabilityChanged{Reachability::kPublic});
  auto e = sub->next(100ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<EvtLocalReachabilityChanged>(*e).reachability, Reachability::kPublic);
  EXPECT_FALSE(sub->next(10ms).has_value());
  for (int i = 0; i < 100; ++i) bus->emit(EvtLocalReachabilityChanged{Reachability::kPrivate});
  int n = 0;
  while (sub->next(1ms)) ++n;
  EXPECT_EQ(n, 64);
  sub->close();
  EXPECT_FALSE(sub->next(1ms).has_value());
}

TEST(Bandwidth, TotalsAndSmoothedRates) {
  ManualClock clock;
  BandwidthCounter bw(clock.fn());
  const PeerId p = peerN(1);
  bw.totals();  // first sample
  bw.recordIn(p, "/x", 1000);
  bw.recordOut(p, "/x", 500);
  clock.now += 1s;
  auto t = bw.totals();
  EXPECT_EQ(t.totalIn, 1000u);
  EXPECT_EQ(t.totalOut, 500u);
  EXPECT_GT(t.rateIn, 0.0);
  EXPECT_LT(t.rateIn, 1000.0);  // smoothed, not the raw last second
  EXPECT_EQ(bw.forPeer(p).totalIn, 1000u);
  EXPECT_EQ(bw.forProtocol("/x").totalOut, 500u);
}

}  // namespace
}  // namespace p2p
