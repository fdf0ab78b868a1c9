/*
 * Tests the path of a dial from choosing addresses to reporting and remembering the outcome.
 * Candidates are ranked, limited per host and in total, then split into batches that share a time
 * allowance. Failures come back as per-address details, which are formatted into one bounded log
 * line and also filtered into the list of addresses that really failed. That filtered list feeds a
 * per-device counter, which reports an address as stale on its third counted failure. The counter
 * keeps state between calls; the selection and formatting tests work from their arguments alone.
 */
#include "core/connectivity/dialcandidates.hpp"

#include <gtest/gtest.h>

#include "p2p/host/dial_error.hpp"

namespace core {
namespace {

using p2p::Multiaddr;
using namespace std::chrono_literals;

constexpr const char* kPeerA = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
// Serves as the relay inside circuit() and, in the counter tests, as a second device distinct from
// kPeerA.
constexpr const char* kRelayId = "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD";

// A bad text fails the test but yields an empty address, so a typo in a table shows up as a named
// failure and not as an abort.
Multiaddr ma(const std::string& text) {
  auto addr = Multiaddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(Multiaddr());
}

std::vector<Multiaddr> mas(std::initializer_list<std::string> texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(ma(t));
  return out;
}

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// The relay sits on a public IPv4 address over TCP, so tests can tell whether code looks at the
// circuit marker before the leading ip4 part.
std::string circuit() {
  return std::string("/ip4/93.184.216.200/tcp/4001/p2p/") + kRelayId + "/p2p-circuit";
}

p2p::PeerId peerA() { return p2p::PeerId::parse(kPeerA).value(); }

TEST(DialCandidates, Ranks) {
  struct Case {
    std::string addr;
    int candidate;
    int error;
  } cases[] = {
      {"/ip6/2606:4700::1/udp/4001/quic-v1", 0, 0},
      {"/ip4/93.184.216.34/tcp/4001", 1, 0},
      {"/dns4/example.com/tcp/443/wss", 1, 0},
      {"/dns6/example.com/tcp/443", 1, 0},  // a name, not an ip6 component
      {"/ip4/192.168.1.5/tcp/4001", 2, 1},
      {"/ip6/fd00::5/tcp/4001", 2, 1},
      {"/ip4/127.0.0.1/tcp/4001", 2, 2},
      {"/ip4/0.0.0.0/tcp/4001", 2, 2},
      {"/ip4/192.0.2.1/tcp/4001", 2, 2},  // documentation range: neither public nor private
      {"/dns4/printer.local/tcp/631", 2, 2},
      {circuit(), 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(candidateRank(ma(c.addr)), c.candidate);
    EXPECT_EQ(dialErrorRank(ma(c.addr)), c.error);
  }
  // An empty address sorts behind even circuits when errors are listed.
  EXPECT_EQ(dialErrorRank(Multiaddr()), 4);
}

// The key holds the full host and the transport family but no port, so several ports on one host
// share a key while TCP and QUIC on it do not. The dns and dns4 forms both become "d". An address
// with no host falls back to its own text.
TEST(DialCandidates, HostKeys) {
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"/ip4/93.184.216.34/tcp/4001", "4/93.184.216.34/tcp"},
      {"/ip4/93.184.216.34/udp/4001/quic-v1", "4/93.184.216.34/quic"},
      {"/ip4/93.184.216.34/tcp/443/ws", "4/93.184.216.34/tcp"},
      {"/ip4/93.184.216.34/udp/4001/quic", "4/93.184.216.34/tcp"},  // draft QUIC is not v1
      {"/ip6/2606:4700::1/udp/1/quic-v1/webtransport", "6/2606:4700::1/quic"},
      {"/dns4/example.com/tcp/443/wss", "d/example.com/tcp"},
      {"/dns/example.com/udp/4001/quic-v1", "d/example.com/quic"},
      {circuit(), "4/93.184.216.200/tcp"},  // a circuit counts against its relay's host
      {std::string("/p2p/") + kPeerA, std::string("/p2p/") + kPeerA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(dialHostKey(ma(c.addr)), c.want);
  }
}

TEST(DialCandidates, Selection) {
  std::vector<std::string> tenHosts;
  for (int i = 1; i <= 10; ++i)
    tenHosts.push_back("/ip4/93.184.216." + std::to_string(i) + "/tcp/4001");
  // Takes a vector built at run time, which mas() cannot accept because it wants a braced list.
  auto fromTexts = [](const std::vector<std::string>& t) {
    std::vector<Multiaddr> out;
    for (const auto& s : t) out.push_back(ma(s));
    return out;
  };
  // Two limits shape the expected lists: two addresses per host key and eight in all. In the
  // one-host case port 4003 is the third TCP entry and is dropped, while QUIC has its own key and
  // stays. The mix line counts distinct, dialable addresses before the limits, so duplicates,
  // loopback and disallowed circuits are missing from its first number. Its ip4 figure includes
  // DNS names but not private addresses, and the dropped part disappears at zero.
  struct Case {
    const char* name;
    std::vector<Multiaddr> in;
    bool circuits;
    std::vector<std::string> want;
    std::string mix;
  } cases[] = {
      {"ten public IPv4 hosts",
       fromTexts(tenHosts),
       false,
       {tenHosts.begin(), tenHosts.begin() + 8},
       "10 addr → 8 tried: ip6=0 ip4=8, dropped 2 same-host/stale"},
      {"three TCP ports and QUIC on one host",
       mas({"/ip4/93.184.216.34/tcp/4001", "/ip4/93.184.216.34/tcp/4002",
            "/ip4/93.184.216.34/tcp/4003", "/ip4/93.184.216.34/udp/4001/quic-v1"}),
       false,
       {"/ip4/93.184.216.34/tcp/4001", "/ip4/93.184.216.34/tcp/4002",
        "/ip4/93.184.216.34/udp/4001/quic-v1"},
       "4 addr → 3 tried: ip6=0 ip4=3, dropped 1 same-host/stale"},
      {"same address from two sources",
       mas({"/ip4/93.184.216.34/tcp/4001", "/ip4/93.184.216.34/tcp/4001"}),
       false,
       {"/ip4/93.184.216.34/tcp/4001"},
       "1 addr → 1 tried: ip6=0 ip4=1"},
      {"circuits left out unless allowed",
       mas({circuit(), "/ip4/192.168.1.5/tcp/4001", "/ip4/93.184.216.34/tcp/4001",
            "/ip6/2606:4700::1/udp/4001/quic-v1"}),
       false,
       {"/ip6/2606:4700::1/udp/4001/quic-v1", "/ip4/93.184.216.34/tcp/4001",
        "/ip4/192.168.1.5/tcp/4001"},
       "3 addr → 3 tried: ip6=1 ip4=1"},
      {"circuits allowed go last",
       mas({circuit(), "/ip4/192.168.1.5/tcp/4001", "/ip4/93.184.216.34/tcp/4001",
            "/ip6/2606:4700::1/udp/4001/quic-v1"}),
       true,
       {"/ip6/2606:4700::1/udp/4001/quic-v1", "/ip4/93.184.216.34/tcp/4001",
        "/ip4/192.168.1.5/tcp/4001", circuit()},
       "4 addr → 4 tried: ip6=1 ip4=1"},
      {"undialable addresses never count",
       mas({"/ip4/127.0.0.1/tcp/4001", "/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001",
            "/ip4/169.254.10.20/tcp/4001", "/ip6/fe80::1/tcp/4001", "/dns4/example.com/tcp/443"}),
       false,
       {"/dns4/example.com/tcp/443"},
       "1 addr → 1 tried: ip6=0 ip4=1"},
      {"empty addresses skipped",
       {Multiaddr(), ma("/ip4/192.168.1.5/tcp/4001")},
       false,
       {"/ip4/192.168.1.5/tcp/4001"},
       "1 addr → 1 tried: ip6=0 ip4=0"},
      {"nothing", {}, true, {}, "0 addr → 0 tried: ip6=0 ip4=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const candidateSet set = selectCandidates(c.in, c.circuits);
    EXPECT_EQ(texts(set.addrs), c.want);
    EXPECT_EQ(set.mix(), c.mix);
  }
}

TEST(DialCandidates, CapKeepsBestRanksAndCountsTheRestDropped) {
  // Private addresses listed first still lose their places to public ones.
  std::vector<Multiaddr> in;
  for (int i = 1; i <= 4; ++i) in.push_back(ma("/ip4/192.168.1." + std::to_string(i) + "/tcp/1"));
  for (int i = 1; i <= 6; ++i) in.push_back(ma("/ip4/93.184.216." + std::to_string(i) + "/tcp/1"));
  // Ranking has to come before the cap: the six public addresses fill places 0 to 5, leaving two
  // places for the four private ones.
  const candidateSet set = selectCandidates(in, false);
  ASSERT_EQ(set.addrs.size(), 8u);
  EXPECT_EQ(set.addrs[0].toString(), "/ip4/93.184.216.1/tcp/1");
  // Equal ranks keep their input order, so .1 and .2 win over .3 and .4.
  EXPECT_EQ(set.addrs[6].toString(), "/ip4/192.168.1.1/tcp/1");
  EXPECT_EQ(set.addrs[7].toString(), "/ip4/192.168.1.2/tcp/1");
  EXPECT_EQ(set.dropped, 2);
  EXPECT_EQ(set.considered, 10);
  // Counts public IPv4 alone; the two private addresses that were selected are not in it.
  EXPECT_EQ(set.ip4, 6);
}

TEST(DialCandidates, BatchesAndTimeouts) {
  std::vector<Multiaddr> seven;
  for (int i = 1; i <= 7; ++i)
    seven.push_back(ma("/ip4/93.184.216." + std::to_string(i) + "/tcp/1"));
  // A batch holds at most six addresses in their given order, so seven become six and one.
  const auto batches = dialBatches(seven);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 6u);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0], seven[6]);
  // Exactly six must not produce a second, empty batch.
  EXPECT_EQ(dialBatches(std::span(seven).first(6)).size(), 1u);
  EXPECT_TRUE(dialBatches({}).empty());

  // The total is divided by the number of batches, with a floor of six seconds: 20s over 2 gives
  // 10s, but 6s over 2 would give 3s and is raised to 6s. The floor can therefore push the sum
  // past the total. Zero batches must not divide by zero and gives the whole total.
  struct Case {
    std::chrono::nanoseconds total;
    size_t batches;
    std::chrono::nanoseconds want;
  } cases[] = {
      {20s, 2, 10s}, {6s, 2, 6s}, {20s, 1, 20s}, {2s, 1, 6s}, {20s, 0, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total.count() << "/" << c.batches);
    EXPECT_EQ(perBatchTimeout(c.total, c.batches), c.want);
  }
}

// No error gives an empty string, whether passed as a null pointer or an empty optional. An error
// without per-address detail becomes a single "err=" part, with whitespace collapsed and the
// message cut at 240 bytes before the ellipsis.
TEST(DialErrors, LineOfAnErrorWithoutDetail) {
  EXPECT_EQ(formatDialErrors(static_cast<const p2p::Error*>(nullptr)), "");
  EXPECT_EQ(formatDialErrors(std::optional<p2p::Error>()), "");
  const p2p::Error plain(p2p::ErrorKind::kTimeout, "context deadline\n\t exceeded  ");
  EXPECT_EQ(formatDialErrors(&plain), "err=context deadline exceeded");
  const p2p::Error longErr(p2p::ErrorKind::kTimeout, std::string(300, 'x'));
  EXPECT_EQ(formatDialErrors(std::optional(longErr)), "err=" + std::string(240, 'x') + "…");
}

TEST(DialErrors, PerAddressLineOrdersAndBounds) {
  p2p::DialErrorDetail detail;
  detail.cause = "all dials failed";
  // Listed worst first on purpose: the output must follow dialErrorRank, giving public, private,
  // loopback, then circuit. An empty text prints as "-".
  detail.addrErrors = {
      {ma(circuit()), ""},
      {ma("/ip4/192.168.1.5/tcp/4001"), "dial tcp: connection refused"},
      {ma("/ip4/127.0.0.1/tcp/4001"), "resource limit exceeded"},
      {ma("/ip4/93.184.216.34/tcp/4001"), "i/o timeout\n  after 5s"},
  };
  // Wrapping must not hide the detail.
  const p2p::Error err = p2p::makeDialError(detail).withContext("reconnect");
  // The loopback entry gains a "local-dial-limit:" label because its text matches a limit on this
  // side, which says nothing about the remote address.
  EXPECT_EQ(formatDialErrors(&err),
            "cause=all dials failed errors=[/ip4/93.184.216.34/tcp/4001 → i/o timeout after 5s; "
            "/ip4/192.168.1.5/tcp/4001 → dial tcp: connection refused; /ip4/127.0.0.1/tcp/4001 → "
            "local-dial-limit: resource limit exceeded; " +
                circuit() + " → -]");

  p2p::DialErrorDetail many;
  for (int i = 1; i <= 10; ++i) {
    many.addrErrors.push_back(
        {ma("/ip4/93.184.216." + std::to_string(i) + "/tcp/1"), std::string(200, 'c')});
  }
  // Entries the stack already left out join those the line cuts: ten errors minus six shown is
  // four, plus three skipped makes "(+7 more)".
  many.skipped = 3;
  const std::string line = formatDialErrors(p2p::makeDialError(many));
  // An empty cause prints as "-", and each address's text is cut at 120 bytes, tighter than the
  // 240 for a plain error.
  EXPECT_TRUE(line.starts_with("cause=- errors=[/ip4/93.184.216.1/tcp/1 → " +
                               std::string(120, 'c') + "…; "))
      << line;
  EXPECT_NE(line.find("/ip4/93.184.216.6/tcp/1"), std::string::npos);
  EXPECT_EQ(line.find("/ip4/93.184.216.7/tcp/1"), std::string::npos);
  EXPECT_TRUE(line.ends_with("] (+7 more)")) << line;

  // With six entries and nothing skipped the "more" tail must vanish; the line then ends in the
  // last entry's ellipsis and the bracket.
  many.addrErrors.resize(6);
  many.skipped = 0;
  EXPECT_TRUE(formatDialErrors(p2p::makeDialError(many)).ends_with("…]"));
}

TEST(DialErrors, OneLine) {
  // 300 bytes over several lines, whitespace runs collapsing to single spaces.
  std::string multi;
  for (int i = 0; i < 30; ++i) multi += "abcdefghi\n";
  ASSERT_EQ(multi.size(), 300u);
  const std::string cut = oneLine(multi, 240);
  // The limit covers the text alone, and the ellipsis comes on top. Here byte 240 is the space
  // after the 24th group, and the size shows it is kept.
  EXPECT_EQ(cut.size(), 240u + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut.substr(0, 20), "abcdefghi abcdefghi ");
  EXPECT_EQ(cut.find('\n'), std::string::npos);

  const std::string e = "\xC3\xA9";              // é, two bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  // The limit is in bytes, and 0 means none. With limit 5, "abcd" plus a two-byte character would
  // be split, so the cut moves back to 4; after "abc" the character ends exactly at 5 and stays.
  // The emoji starts at byte 2, so the cut moves back three bytes. In the garbage case no first
  // byte turns up nearby, so the cut stays at 4 and does not eat the whole text.
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"collapse and trim", "  a \n\t b  \r\n", 0, "a b"},
      {"no limit", std::string(500, 'z'), 0, std::string(500, 'z')},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcde…"},
      {"only space", " \n\t ", 10, ""},
      // Never cut inside a character: back off to its first byte.
      {"two-byte char across the cut", "abcd" + e + "x", 5, "abcd…"},
      {"two-byte char ends at the cut", "abc" + e + "x", 5, "abc" + e + "…"},
      {"four-byte char across the cut", "ab" + emoji + "x", 5, "ab…"},
      {"garbage continuation bytes", "a" + std::string(8, '\x80'), 4, "a\x80\x80\x80…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneLine(c.in, c.max), c.want);
  }
}

// A dial refused by limits on this side never tested the address, so it must be told apart from a
// real failure. An empty text is not a local limit either.
TEST(DialErrors, LocalLimitsAndRealFailures) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"swarm: dial rate limit exceeded", true},
      {"transient: resource limit exceeded", true},
      {"cannot reserve outbound connection", true},
      {"connection refused", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(localDialLimit(c.text), c.want);
  }

  p2p::DialErrorDetail detail;
  detail.addrErrors = {
      {ma("/ip4/93.184.216.1/tcp/1"), "connection refused"},
      {ma("/ip4/93.184.216.2/tcp/1"), ""},
      {ma("/ip4/93.184.216.3/tcp/1"), "dial rate limit exceeded"},
      {ma("/ip4/93.184.216.4/tcp/1"), "i/o timeout"},
  };
  // Two of four remain: the entry without a text and the one stopped by a local limit are left
  // out, since neither shows that the address is bad.
  EXPECT_EQ(texts(perAddrFailures(p2p::makeDialError(detail))),
            (std::vector<std::string>{"/ip4/93.184.216.1/tcp/1", "/ip4/93.184.216.4/tcp/1"}));
  // Without per-address detail no address can be blamed, so nothing is returned.
  EXPECT_TRUE(perAddrFailures(p2p::Error(p2p::ErrorKind::kTimeout, "timeout")).empty());
}

// A circuit is counted apart and adds nothing to ip4, although its text starts with one. Five
// addresses thus split into four direct and one circuit. The dns figure appears when it is above
// zero, while ip4 and ip6 print even at zero.
TEST(DialLines, AddrMixAndBoundedList) {
  EXPECT_EQ(addrMix(mas({"/ip4/93.184.216.1/tcp/1", "/ip4/192.168.1.1/udp/1/quic-v1",
                         "/ip6/2606:4700::1/tcp/1", "/dns4/example.com/tcp/443", circuit()})),
            "5 addr: direct=4 (ip4=2 ip6=1 dns=1) circuit=1");
  EXPECT_EQ(addrMix(mas({"/ip4/93.184.216.1/tcp/1", "/ip6/2606:4700::1/tcp/1"})),
            "2 addr: direct=2 (ip4=1 ip6=1) circuit=0");
  EXPECT_EQ(addrMix({}), "0 addr: direct=0 (ip4=0 ip6=0) circuit=0");

  std::vector<Multiaddr> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(ma("/ip4/10.0.0." + std::to_string(i) + "/tcp/1"));
  // Six addresses are written out and the remainder becomes a number: eight give "(+2)", six give
  // no suffix.
  EXPECT_EQ(boundedAddrs(eight),
            "[/ip4/10.0.0.1/tcp/1 /ip4/10.0.0.2/tcp/1 /ip4/10.0.0.3/tcp/1 /ip4/10.0.0.4/tcp/1 "
            "/ip4/10.0.0.5/tcp/1 /ip4/10.0.0.6/tcp/1](+2)");
  EXPECT_EQ(boundedAddrs(std::span(eight).first(6)).find("(+"), std::string::npos);
  EXPECT_EQ(boundedAddrs({}), "[]");
  EXPECT_EQ(staleAddrsLine("Device c6vnc6", std::span(eight).first(1)),
            "reconnect: peer=Device c6vnc6 dropped 1 stale address(es) after 3 failed dials each "
            "([/ip4/10.0.0.1/tcp/1]) — re-added the moment the device publishes them again");
}

// An error gives a FAILED line. Without one the line describes an open connection, and if none is
// left it says that the link is already gone.
TEST(DialLines, Outcome) {
  const p2p::Error err(p2p::ErrorKind::kTimeout, "deadline exceeded");
  EXPECT_EQ(dialOutcomeLine(&err, {}), "FAILED err=deadline exceeded");
  EXPECT_EQ(dialOutcomeLine(nullptr, {}), "CONNECTED (link already gone)");

  p2p::ConnectionInfo relay;
  relay.remote = ma(circuit());
  relay.limited = true;
  p2p::ConnectionInfo gone;
  gone.remote = ma("/ip4/192.168.1.5/tcp/4001");
  gone.closed = true;
  p2p::ConnectionInfo udp;
  udp.remote = ma("/ip4/192.168.1.5/udp/4001");
  // The closed direct connection comes first, so this fails if closed entries are not skipped
  // before the choice.
  const std::vector<p2p::ConnectionInfo> limitedOnly{gone, relay};
  EXPECT_EQ(dialOutcomeLine(nullptr, limitedOnly),
            "CONNECTED via " + circuit() +
                " limited=true transport=TCP (limited relay circuit — carries no Pylon data; next "
                "pass tries a direct upgrade)");
  // An unlimited connection wins over a limited circuit, even when the circuit is listed first.
  // Plain udp without quic-v1 is neither TCP nor QUIC, hence the "-" for transport.
  const std::vector<p2p::ConnectionInfo> withDirect{relay, udp};
  EXPECT_EQ(dialOutcomeLine(nullptr, withDirect),
            "CONNECTED via /ip4/192.168.1.5/udp/4001 limited=false transport=-");
}

// GoogleTest builds a new fixture for each test, so counts build up across note() calls within a
// test but do not leak into the next one.
class AddrFailureCounterTest : public testing::Test {
 protected:
  // Returns the addresses that became stale in this very round; live holds those with a working
  // connection.
  std::vector<Multiaddr> note(std::vector<Multiaddr> failed, std::vector<Multiaddr> live = {}) {
    return counter_.note(peerA(), failed, live);
  }
  AddrFailureCounter counter_;
  const Multiaddr a_ = ma("/ip4/93.184.216.1/tcp/4001");
  const Multiaddr b_ = ma("/ip4/93.184.216.2/tcp/4001");
};

// Failures of a_ go 1, 2, 3, and the third round returns it and drops its count to 0, so the
// fourth round starts again at 1 and reports nothing. b_ is missing from the second round, which
// neither raises nor resets its count, so it ends at 2.
TEST_F(AddrFailureCounterTest, ThirdConsecutiveFailureMarksStaleOnce) {
  EXPECT_TRUE(note({a_, b_}).empty());
  EXPECT_TRUE(note({a_}).empty());
  EXPECT_EQ(texts(note({a_, b_})), std::vector<std::string>{a_.toString()});
  EXPECT_EQ(counter_.failures(peerA(), a_), 0);  // retired, counting starts afresh
  EXPECT_EQ(counter_.failures(peerA(), b_), 2);
  EXPECT_TRUE(note({a_}).empty());
}

TEST_F(AddrFailureCounterTest, SuccessResets) {
  note({a_});
  note({a_});
  // Without this reset the next failure would be the third. Afterwards three more are needed
  // before a_ is reported.
  counter_.clear(peerA());
  EXPECT_EQ(counter_.failures(peerA(), a_), 0);
  EXPECT_TRUE(note({a_}).empty());
  EXPECT_TRUE(note({a_}).empty());
  EXPECT_EQ(texts(note({a_})), std::vector<std::string>{a_.toString()});

  note({b_});
  // Unlike clear(), takes no device and wipes the counts for all of them.
  counter_.clearAll();
  EXPECT_EQ(counter_.failures(peerA(), b_), 0);
}

TEST_F(AddrFailureCounterTest, LiveAddressesAndDuplicatesAreNotCounted) {
  // a_ is in both lists: one dial to it failed while a connection on it is up, so it stays at
  // zero. b_ alone reaches three.
  EXPECT_TRUE(note({a_, b_}, {a_}).empty());
  EXPECT_TRUE(note({a_, b_}, {a_}).empty());
  EXPECT_EQ(texts(note({a_, b_}, {a_})), std::vector<std::string>{b_.toString()});
  EXPECT_EQ(counter_.failures(peerA(), a_), 0);
  counter_.clear(peerA());
  // The stack listing one address twice is still one failed dial.
  note({b_, b_, b_});
  EXPECT_EQ(counter_.failures(peerA(), b_), 1);
}

// Runs the filter and the counter together. Each round's error names both addresses, but
// perAddrFailures passes on b_ alone, so b_ turns stale in the third round while a_ stays at 0.
TEST_F(AddrFailureCounterTest, LocalDialLimitsNeverCount) {
  p2p::DialErrorDetail detail;
  detail.addrErrors = {{a_, "dial rate limit exceeded"}, {b_, "connection refused"}};
  const p2p::Error err = p2p::makeDialError(detail);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(note(perAddrFailures(err)).empty());
  EXPECT_EQ(texts(note(perAddrFailures(err))), std::vector<std::string>{b_.toString()});
  EXPECT_EQ(counter_.failures(peerA(), a_), 0);

  // Counters are per device.
  const auto other = p2p::PeerId::parse(kRelayId).value();
  const std::vector<Multiaddr> failed{b_};
  // The count for b_ under peerA() went back to 0 when it was reported, so a 1 there would mean
  // the two devices share a counter.
  counter_.note(other, failed, {});
  EXPECT_EQ(counter_.failures(other, b_), 1);
  EXPECT_EQ(counter_.failures(peerA(), b_), 0);
}

}  // namespace
}  // namespace core
