/*
 * Checks how relay text becomes a list of candidates, which source of relays wins, which circuit
 * reservations are given up, and when DHT peers are offered as public relays. Parsing and the
 * choice of what to drop depend on their arguments alone. The current relay list, by contrast,
 * lives in process-wide cells fed by an environment variable and by the served list, so each test
 * that reads it first creates a RelayCells object to start from empty cells. The last test runs a
 * real node against a silent loopback port.
 */
#include "core/connectivity/relays.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using p2p::Multiaddr;
using testsupport::TempDir;

// Both ids are 52 characters long, which the short form checked further down depends on.
constexpr const char* kA = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
constexpr const char* kB = "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD";

std::string relay(const char* addr, const char* id) { return std::string(addr) + "/p2p/" + id; }

// Sets PYLON_RELAY_ADDRS (or removes it for nullptr) and empties the relay cells, for the life
// of the object.
struct RelayCells {
  // As a member, it is set before the constructor body empties the cells and released only after
  // the destructor body has emptied them again.
  testsupport::ScopedEnv env;
  explicit RelayCells(const char* value = nullptr) : env(kRelayAddrsEnv.data(), value) {
    resetRelayCellsForTest();
  }
  ~RelayCells() { resetRelayCellsForTest(); }
};

TEST(Relays, ParseRelayList) {
  const std::string a1 = relay("/ip4/127.0.0.1/tcp/4001", kA);
  const std::string a2 = relay("/ip4/127.0.0.2/tcp/4001", kA);
  const std::string b = relay("/ip4/127.0.0.3/tcp/4002", kB);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<const char*, size_t>> want;  // id, address count
  } cases[] = {
      {"two relays in order", b + "," + a1, {{kB, 1}, {kA, 1}}},
      {"same relay at two addresses: one candidate", a1 + ", " + b + " ," + a2, {{kA, 2}, {kB, 1}}},
      {"same relay twice at one address: one address", a1 + "," + a1, {{kA, 1}}},
      {"garbage entries are skipped",
       "nonsense,/ip4/1.2.3.4/tcp/1,,/p2p/xyz," + b + ",\x01\xff",
       {{kB, 1}}},
      {"a bare /p2p/ entry is a relay without addresses", std::string("/p2p/") + kA, {{kA, 0}}},
      {"blank", "  ", {}},
  };
  for (const auto& c : cases) {
    const auto got = parseRelayList(c.text);
    // Must stop the test on a mismatch, because the loop below indexes `want` by the size of
    // `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id.toBase58(), c.want[i].first) << c.name;
      EXPECT_EQ(got[i].addrs.size(), c.want[i].second) << c.name;
    }
  }
}

TEST(Relays, EnvironmentOutranksTheServedList) {
  const std::string own = relay("/ip4/127.0.0.1/tcp/4001", kA);
  const std::string served = relay("/ip4/127.0.0.2/tcp/4001", kB);
  {
    RelayCells cells(("  " + own + "  ").c_str());
    // Returns true although the environment is in force: the served list is accepted and stored,
    // it just isn't the one in use.
    EXPECT_TRUE(SetServedRelays("", served));
    // Equal to `own` without the blanks put around it, so the value is trimmed on the way in.
    EXPECT_EQ(relayAddrsRaw(), own);
    ASSERT_EQ(staticRelayIds().size(), 1u);
    EXPECT_EQ(staticRelayIds()[0].toBase58(), kA);
  }
  {
    RelayCells cells("   ");  // blank: the served list counts
    EXPECT_TRUE(SetServedRelays("", served));
    EXPECT_EQ(relayAddrsRaw(), served);
  }
}

TEST(Relays, ServedListChangesOnlyOnAUsableNewList) {
  RelayCells cells;
  TempDir dir;
  const std::string good = relay("/ip4/127.0.0.2/tcp/4001", kB);
  EXPECT_TRUE(SetServedRelays(dir.path(), good + "\n"));
  // The comparison ignores surrounding whitespace: a trailing newline before and a leading space
  // now still make the same list.
  EXPECT_FALSE(SetServedRelays(dir.path(), " " + good)) << "unchanged list is silent";
  EXPECT_FALSE(SetServedRelays(dir.path(), "")) << "blank";
  EXPECT_FALSE(SetServedRelays(dir.path(), "garbage,/ip4/1.2.3.4/tcp/1")) << "no usable relay";
  // None of the refused lists may displace the last good one.
  EXPECT_EQ(relayAddrsRaw(), good);

  // The kept file loads into a fresh process state.
  resetRelayCellsForTest();
  // No variable is set and the cells are empty, so whatever the next load yields can only come
  // from the directory.
  EXPECT_EQ(relayAddrsRaw(), "");
  LoadServedRelays(dir.path());
  EXPECT_EQ(relayAddrsRaw(), good);
  // Characters 44 to 51 of the 52 are the last eight, the short form of an id.
  EXPECT_EQ(shortRelayList(good), std::string("[") + std::string(kB).substr(44) + "]");
}

TEST(Relays, PublicReservationsAreDroppedOnceOwnRelaysExist) {
  const auto own = parseRelayList(relay("/ip4/127.0.0.1/tcp/4001", kA));
  const std::string pub = std::string("/ip4/127.0.0.9/tcp/4001/p2p/") + kB + "/p2p-circuit";
  const std::string mine = std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kA + "/p2p-circuit";
  std::vector<Multiaddr> circuits;
  for (const auto& t : {pub, mine, pub, std::string("/ip4/127.0.0.9/tcp/4001")}) {
    circuits.push_back(Multiaddr::parse(t).value());
  }
  // The list holds B's circuit twice, our own circuit once and a plain address without a circuit.
  // The result is B a single time: repeats collapse, and the plain address names no relay to drop.
  const auto drop = publicRelaysToDrop(circuits, own);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].toBase58(), kB);
  // With B as our relay, the circuit through A is the foreign one.
  const auto other =
      publicRelaysToDrop(circuits, parseRelayList(relay("/ip4/127.0.0.9/tcp/1", kB)));
  // B is given here with port 1 while its circuits use 4001, so a relay is recognised as ours by
  // its id and not by its address.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].toBase58(), kA);
}

// A loopback port that accepts connections and never says a word: DHT requests to it stay
// pending, so its peers stay in the routing table for the length of a test.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Stays 0 if any step of the setup fails; the test checks for that before using it.
  uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so the system picks a free one and getsockname reads it back. No
    // accept call is needed: the kernel completes connections to a listening socket by itself, up
    // to the backlog.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { ::close(fd); }
};

TEST(Relays, PublicFallbackWaitsForTheBrokerThenOffersTwoDHTPeers) {
  using namespace std::chrono_literals;
  RelayCells cells;
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  testsupport::LogCapture logs;
  auto opts = testsupport::loopbackNodeOptions();
  opts.localOnly = false;
  // Long enough that a pending request does not time out, and cost a peer its place in the routing
  // table, while the test runs.
  opts.dhtRequestTimeout = 60s;
  std::vector<p2p::PeerId> dhtPeers;
  opts.dhtBootstrap.emplace();
  // Three distinct ids behind the same port: one more than the two that may be offered, so the
  // limit becomes visible.
  for (uint8_t seed : {31, 32, 33}) {
    dhtPeers.push_back(testsupport::peerFromSeedByte(seed));
    opts.dhtBootstrap->push_back("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port) + "/p2p/" +
                                 dhtPeers.back().toBase58());
  }
  testsupport::TestNode n(opts);

  // Just started, no broker answer: nothing public yet, and the log says why.
  EXPECT_TRUE(n->relayCandidates(4).empty());
  EXPECT_TRUE(logs.has("relay: public fallback deferred — waiting for the broker's relay list"));

  n->applyServedRelays("");  // an answer without relays still ends the wait
  std::vector<p2p::circuit::RelayCandidate> got;
  // Polls for up to about 2 s (100 tries, 20 ms apart), as the candidates may not be there at
  // once.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = n->relayCandidates(4);
    if (got.empty()) std::this_thread::sleep_for(20ms);
  }
  // Four were asked for and three peers exist, so the two come from the cap on public relays and
  // not from a shortage.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got) {
    EXPECT_NE(std::find(dhtPeers.begin(), dhtPeers.end(), c.id), dhtPeers.end());
    ASSERT_FALSE(c.addrs.empty());
    EXPECT_NE(c.addrs[0].toString().find(std::to_string(silent.port)), std::string::npos);
  }
  EXPECT_NE(got[0].id, got[1].id);
}

}  // namespace
}  // namespace core
