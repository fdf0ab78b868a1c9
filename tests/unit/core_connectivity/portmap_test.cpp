// The port mapper: which listen ports it maps, when a lease is renewed and a failure
// retried, which gateway answers become an advertised address, and what a mapper driven
// against a fake gateway asks for, advertises and removes.
#include "core/connectivity/portmap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "core/log/filelog.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PortMap, MapsIpv4TcpAndQuicListenPorts) {
  std::vector<p2p::Multiaddr> listen;
  for (const char* a :
       {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/tcp/4001", "/ip4/192.168.1.5/tcp/4001",
        "/ip4/192.168.1.5/tcp/4002", "/ip4/127.0.0.1/tcp/5000", "/ip4/169.254.1.1/udp/5001/quic-v1",
        "/ip6/::/tcp/5002", "/ip6/::/udp/5003/quic-v1", "/ip4/0.0.0.0/tcp/5004/ws",
        "/ip4/0.0.0.0/udp/5005/quic", "/ip4/0.0.0.0/udp/5006/quic-v1/webtransport",
        "/ip4/0.0.0.0/tcp/0",
        "/ip4/203.0.113.9/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
        "p2p-circuit"}) {
    listen.push_back(*p2p::Multiaddr::parse(a));
  }
  const std::vector<PortToMap> want = {
      {MapProtocol::kTcp, 4001}, {MapProtocol::kTcp, 4002}, {MapProtocol::kUdp, 4001}};
  EXPECT_EQ(portsToMap(listen), want);
}

TEST(PortMap, RenewsHalfwayButNotInAHurry) {
  const auto now = Clock::time_point{} + 1000s;
  struct Case {
    std::chrono::seconds granted, asked, after;
  };
  const Case cases[] = {
      {3600s, 3600s, 1800s},
      {120s, 3600s, 60s},
      {60s, 3600s, 30s},
      {10s, 3600s, 30s},
      {1s, 3600s, 30s},
      {0s, 3600s, 1800s},
      // More than asked for (a gateway's uint32 lifetime) counts as what was asked.
      {4294967295s, 3600s, 1800s},
      {7200s, 120s, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted.count());
    EXPECT_EQ(renewTime(now, c.granted, c.asked) - now, c.after);
  }
}

TEST(PortMap, RetriesLaterEachTime) {
  struct Case {
    int failures;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {{1, 30s}, {2, 60s}, {3, 120s}, {6, 960s}, {7, 1800s}, {1000000, 1800s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(retryDelay(c.failures, 30s, 1800s), c.want);
  }
}

TEST(PortMap, GatewayAddressesThatAreAdvertised) {
  struct Case {
    MapProtocol protocol;
    const char* ip;
    uint16_t port;
    const char* want;  // "" for none
  };
  const auto tcp = MapProtocol::kTcp;
  const Case cases[] = {
      {tcp, "203.0.113.50", 4500, "/ip4/203.0.113.50/tcp/4500"},
      {MapProtocol::kUdp, "8.8.8.8", 4500, "/ip4/8.8.8.8/udp/4500/quic-v1"},
      {tcp, "0.0.0.0", 4500, ""},
      {tcp, "0.1.2.3", 4500, ""},
      {tcp, "127.0.0.1", 4500, ""},
      {tcp, "10.1.2.3", 4500, ""},
      {tcp, "172.16.0.1", 4500, ""},
      {tcp, "192.168.1.1", 4500, ""},
      {tcp, "100.64.0.1", 4500, ""},
      {MapProtocol::kUdp, "169.254.3.4", 4500, ""},
      {tcp, "224.0.0.1", 4500, ""},
      {tcp, "255.255.255.255", 4500, ""},
      {tcp, "203.0.113.50", 0, ""},
      {tcp, "", 4500, ""},
      {tcp, "not an ip", 4500, ""},
      {tcp, "1.2.3.4.5", 4500, ""},
      {tcp, "1.2.3.4\n/tcp/1", 4500, ""},
      {tcp, "2001:db8::1", 4500, ""},
      {tcp, "203.0.113.050", 4500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto a = mappedAddr(c.protocol, c.ip, c.port);
    EXPECT_EQ(a ? a->toString() : std::string(), c.want);
  }
}

// A gateway that answers as told and records what it is asked. Shared with the test, which
// reads it while the mapper's thread calls it.
struct FakeGateway {
  struct State {
    std::mutex mu;
    std::string externalIp = "203.0.113.7";
    // Calls to map() that fail before it grants, per protocol.
    int tcpFailures = 0, udpFailures = 0;
    uint16_t udpExternalPort = 0;  // 0: the asked port
    bool grantPortZero = false;
    std::vector<PortToMap> mapCalls;
    std::vector<Clock::time_point> mapCallTimes;
    std::vector<std::tuple<MapProtocol, uint16_t, uint16_t>> unmapCalls;
  };

  class Gateway final : public PortMapGateway {
   public:
    explicit Gateway(std::shared_ptr<State> s) : s_(std::move(s)) {}
    const char* kind() const override { return "fake"; }
    p2p::Result<std::string> externalIp() override {
      std::lock_guard lock(s_->mu);
      return s_->externalIp;
    }
    p2p::Result<GrantedMapping> map(MapProtocol protocol, uint16_t port, std::chrono::seconds lease,
                                    const std::string&) override {
      std::lock_guard lock(s_->mu);
      s_->mapCalls.push_back({protocol, port});
      s_->mapCallTimes.push_back(Clock::now());
      int& failures = protocol == MapProtocol::kTcp ? s_->tcpFailures : s_->udpFailures;
      if (failures > 0) {
        --failures;
        return p2p::fail(p2p::ErrorKind::kUnavailable, "fake: ConflictInMappingEntry");
      }
      uint16_t ext = port;
      if (protocol == MapProtocol::kUdp && s_->udpExternalPort != 0) ext = s_->udpExternalPort;
      if (s_->grantPortZero) ext = 0;
      return GrantedMapping{ext, lease};
    }
    void unmap(MapProtocol protocol, uint16_t port, uint16_t externalPort) override {
      std::lock_guard lock(s_->mu);
      s_->unmapCalls.emplace_back(protocol, port, externalPort);
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<int> finds{0};
  std::atomic<int> absentFor{0};  // finds that answer "no gateway" first

  PortMapConfig config() {
    PortMapConfig c;
    c.lease = 120s;
    c.retryFirst = 5ms;
    c.retryMax = 80ms;
    c.findGateway = [this]() -> std::unique_ptr<PortMapGateway> {
      if (finds++ < absentFor) return nullptr;
      return std::make_unique<Gateway>(state);
    };
    return c;
  }
};

// Collects what the mapper publishes.
struct Published {
  std::mutex mu;
  std::vector<std::vector<std::string>> changes;
  std::function<void(std::vector<p2p::Multiaddr>)> fn() {
    return [this](std::vector<p2p::Multiaddr> addrs) {
      std::vector<std::string> text;
      for (const auto& a : addrs) text.push_back(a.toString());
      std::sort(text.begin(), text.end());
      std::lock_guard lock(mu);
      changes.push_back(std::move(text));
    };
  }
  std::vector<std::string> last() {
    std::lock_guard lock(mu);
    return changes.empty() ? std::vector<std::string>{} : changes.back();
  }
};

bool eventually(const std::function<bool()>& cond) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (cond()) return true;
  }
  return cond();
}

const std::vector<PortToMap> kPorts = {{MapProtocol::kTcp, 4001}, {MapProtocol::kUdp, 4001}};

TEST(PortMapper, MapsTcpAndQuicAdvertisesThemAndRemovesThemAtClose) {
  FakeGateway gw;
  gw.state->udpExternalPort = 5001;  // a NAT-PMP gateway may grant another port
  Published pub;
  auto m = PortMapper::start(kPorts, gw.config(), pub.fn());
  const std::vector<std::string> want = {"/ip4/203.0.113.7/tcp/4001",
                                         "/ip4/203.0.113.7/udp/5001/quic-v1"};
  ASSERT_TRUE(eventually([&] { return pub.last() == want; }));
  EXPECT_EQ(m->externalAddrs().size(), 2u);
  m->close();
  EXPECT_TRUE(m->externalAddrs().empty());
  std::lock_guard lock(gw.state->mu);
  using U = std::tuple<MapProtocol, uint16_t, uint16_t>;
  std::vector<U> unmapped = gw.state->unmapCalls;
  std::sort(unmapped.begin(), unmapped.end());
  EXPECT_EQ(unmapped,
            (std::vector<U>{{MapProtocol::kTcp, 4001, 4001}, {MapProtocol::kUdp, 4001, 5001}}));
  EXPECT_EQ(gw.state->mapCalls.size(), 2u);  // nothing was due again
}

// A gateway on the LAN may claim any external address or grant port 0: none of it is
// advertised, nothing is mapped behind an address that cannot be reached, and the mapper
// keeps asking at its retry pace.
TEST(PortMapper, HostileGatewayAnswersAreNotAdvertised) {
  struct Case {
    const char* ip;
    bool portZero;
  };
  const Case cases[] = {{"192.168.1.1", false},     {"10.0.0.1", false},  {"100.64.1.1", false},
                        {"127.0.0.1", false},       {"0.0.0.0", false},   {"", false},
                        {"garbage\x01\xff", false}, {"203.0.113.7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    FakeGateway gw;
    gw.state->externalIp = c.ip;
    gw.state->grantPortZero = c.portZero;
    Published pub;
    auto m = PortMapper::start(kPorts, gw.config(), pub.fn());
    ASSERT_TRUE(eventually([&] { return gw.finds >= 3; }));
    EXPECT_TRUE(m->externalAddrs().empty());
    m->close();
    std::lock_guard lock(gw.state->mu);
    EXPECT_TRUE(pub.changes.empty());
    EXPECT_EQ(gw.state->mapCalls.empty(), !c.portZero);
    EXPECT_TRUE(gw.state->unmapCalls.empty());
  }
}

TEST(PortMapper, FailuresAreRetriedLaterEachTimeAndLoggedOnce) {
  std::mutex logMu;
  std::vector<std::string> lines;
  setInfoLogHook([&](std::string_view l) {
    std::lock_guard lock(logMu);
    lines.emplace_back(l);
  });
  FakeGateway gw;
  gw.absentFor = 2;
  gw.state->udpFailures = 3;
  Published pub;
  auto m = PortMapper::start(kPorts, gw.config(), pub.fn());
  ASSERT_TRUE(eventually([&] { return pub.last().size() == 2; }));
  m->close();
  setInfoLogHook({});

  // TCP was mapped at the first answer and only UDP asked again.
  std::lock_guard lock(gw.state->mu);
  const std::vector<PortToMap> want = {{MapProtocol::kTcp, 4001},
                                       {MapProtocol::kUdp, 4001},
                                       {MapProtocol::kUdp, 4001},
                                       {MapProtocol::kUdp, 4001},
                                       {MapProtocol::kUdp, 4001}};
  EXPECT_EQ(gw.state->mapCalls, want);
  // Rounds 4 to 6 came after 3 to 5 failed rounds in a row (the first two found no
  // gateway); each waited at least the delay for that count: 20, 40, 80 ms.
  const auto& at = gw.state->mapCallTimes;
  ASSERT_EQ(at.size(), 5u);
  for (size_t i = 2; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], retryDelay(static_cast<int>(i + 1), 5ms, 80ms));
  }
  auto count = [&](std::string_view part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("portmap: gateway → FAILED"), 1);
  EXPECT_EQ(count("portmap: udp 4001 → FAILED"), 1);
  EXPECT_EQ(count("portmap: tcp 4001 → FAILED"), 0);
  EXPECT_EQ(count("portmap: udp 4001 mapped to 203.0.113.7:4001 via fake"), 1);
  EXPECT_EQ(count("portmap: removed 2 mapping(s)"), 1);
}

}  // namespace
}  // namespace core
