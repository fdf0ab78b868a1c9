/*
 * Checks how the connections to a device become a state, a reason for each change of state, and
 * the log lines about them. deviceStateOf rates a list of connections, deviceTransitionReason
 * explains a step between two such states, and further functions format single connections, totals
 * and the diagnosis of a device stuck without a good link. Time is handed in as a value wherever
 * an age or an interval matters, so the tests hit exact limits without waiting. The expected lines
 * are literal text, spacing and placeholders included.
 */
#include "core/connectivity/linkstate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/corrlog.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using p2p::ConnectionInfo;
using p2p::Direction;

constexpr const char* kRelay = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";

p2p::Multiaddr ma(const std::string& text) { return p2p::Multiaddr::parse(text).value(); }

// An empty address leaves the remote unset, which stands for a connection whose far end is
// unknown. The peer is the same each time, so expected lines can be built from one logPeer text.
ConnectionInfo conn(const std::string& addr, bool limited, bool closed = false) {
  ConnectionInfo c;
  c.peer = testsupport::peerFromSeedByte(1);
  if (!addr.empty()) c.remote = ma(addr);
  c.limited = limited;
  c.closed = closed;
  return c;
}

const std::string kDirect = "/ip4/192.168.1.20/tcp/4001";
const std::string kCircuit =
    std::string("/ip4/203.0.113.9/tcp/4001/p2p/") + kRelay + "/p2p-circuit";

// The limited flag outranks the address: a limited connection counts as relayed-limited even when
// its address is direct. A live direct connection without the limit wins although it comes last in
// its list, so the order of the connections does not matter there.
TEST(DeviceState, FromConnections) {
  struct Case {
    const char* name;
    std::vector<ConnectionInfo> conns;
    std::string_view want;
  } cases[] = {
      {"none", {}, kStateDisconnected},
      {"only closed", {conn(kDirect, false, true)}, kStateDisconnected},
      {"direct", {conn(kDirect, false)}, kStateDirect},
      {"no remote address counts as direct", {conn("", false)}, kStateDirect},
      {"unlimited circuit", {conn(kCircuit, false)}, kStateRelayed},
      {"limited circuit", {conn(kCircuit, true)}, kStateRelayedLimited},
      {"limited direct is still limited", {conn(kDirect, true)}, kStateRelayedLimited},
      {"direct wins over circuits",
       {conn(kCircuit, true), conn(kCircuit, false), conn(kDirect, false)},
       kStateDirect},
      {"closed direct ignored",
       {conn(kDirect, false, true), conn(kCircuit, true)},
       kStateRelayedLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceStateOf(c.conns), c.want);
  }
}

// The hint is used in two places. On the way down it is quoted inside the reason, and on the way
// up from disconnected "paired" becomes the reason itself, while "superseded-by-usable-link" is
// passed over for "link-opened". Because the new state is looked at first, limited to limited
// still gives "only-limited-link", whereas direct to direct falls through to "changed".
TEST(DeviceState, TransitionReasons) {
  struct Case {
    std::string_view from, to;
    std::string hint, want;
  } cases[] = {
      // The new state is tested first, whatever the old one and the hint.
      {kStateDirect, kStateRelayedLimited, "paired", "only-limited-link"},
      {kStateDirect, kStateDisconnected, "user-disconnect",
       "last-link-closed-by-pylon(user-disconnect)"},
      {kStateRelayed, kStateDisconnected, "", "last-link-closed-not-by-pylon"},
      {kStateRelayedLimited, kStateDirect, "", "upgraded-from-limited"},
      {kStateRelayedLimited, kStateRelayed, "", "unlimited-relay-link-added"},
      {kStateDisconnected, kStateDirect, "paired", "paired"},
      {kStateDisconnected, kStateRelayed, "", "link-opened"},
      {kStateDisconnected, kStateDirect, "superseded-by-usable-link", "link-opened"},
      {kStateRelayed, kStateDirect, "", "direct-link-added"},
      {kStateDirect, kStateRelayed, "", "direct-link-closed"},
      {kStateRelayedLimited, kStateRelayedLimited, "", "only-limited-link"},
      {kStateDirect, kStateDirect, "", "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to) + " hint=" + c.hint);
    EXPECT_EQ(deviceTransitionReason(c.from, c.to, c.hint), c.want);
  }
}

TEST(ConnLines, OpenedAndClosed) {
  ConnectionInfo c = conn(kDirect, false);
  c.direction = Direction::kInbound;
  const auto now = std::chrono::system_clock::now();
  // An age of 90.6 s rounds to 91 s, shown as 1m31s. The same now is passed to connClosedLine, so
  // the age does not depend on how long the test takes.
  c.opened = now - 90'600ms;
  const std::string peer = logPeer(c.peer);

  EXPECT_EQ(connOpenedLine(c), "conn: CONNECTED    peer=" + peer +
                                   " dir=inbound limited=false transport=TCP addr=" + kDirect);
  EXPECT_EQ(connClosedLine(c, "user-disconnect", now),
            "conn: DISCONNECTED peer=" + peer +
                " dir=inbound limited=false transport=TCP age=1m31s"
                " reason=closed-by-pylon(user-disconnect) addr=" +
                kDirect);

  // Direction, opening time and address are not set here. The first prints as "unknown", age and
  // transport as "-", and the address as nothing, so the line ends in "addr=".
  ConnectionInfo unknown = conn("", true);
  EXPECT_EQ(connClosedLine(unknown, "", now),
            "conn: DISCONNECTED peer=" + peer +
                " dir=unknown limited=true transport=- age=- reason=not-closed-by-pylon addr=");
}

TEST(ConnLines, Counts) {
  // The connection without an address counts as direct, so direct and relayed add up to the total
  // of four. The limited count overlaps them: here it is one of the two circuits.
  std::vector<ConnectionInfo> conns = {conn(kDirect, false), conn(kCircuit, true),
                                       conn(kCircuit, false), conn("", false)};
  EXPECT_EQ(connCounts(conns), "conns=4 (direct=2, relayed=2, limited=1)");
  EXPECT_EQ(connCounts({}), "conns=0 (direct=0, relayed=0, limited=0)");
}

TEST(RoundToSeconds, HalvesAwayFromZero) {
  EXPECT_EQ(roundToSeconds(1499ms), 1s);
  EXPECT_EQ(roundToSeconds(1500ms), 2s);
  // A rounding that always went up at the half would give -1s here.
  EXPECT_EQ(roundToSeconds(-1500ms), -2s);
  EXPECT_EQ(roundToSeconds(0ms), 0s);
}

// A state that is still up is logged again once 300 s have passed, limit included: 299 s is too
// soon. "down" is logged only as a change from up, so it is neither repeated after an hour nor
// reported for a device that was never seen up.
TEST(LinkSummary, WhenALineIsDue) {
  using Last = std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>;
  // One reading serves all cases. A second one would shift the gaps of 299 s and 300 s and blur
  // the limit between them.
  const auto now = std::chrono::steady_clock::now();
  const std::string up = "path=direct limited=false transport=TCP conns=1 (…)";
  struct Case {
    const char* name;
    Last last;
    std::string state;
    bool want;
  } cases[] = {
      {"never seen, down", std::nullopt, "down", false},
      {"first up", std::nullopt, up, true},
      {"goes down", Last{{up, now}}, "down", true},
      {"stays down", Last{{"down", now - 1h}}, "down", false},
      {"same state soon after", Last{{up, now - 299s}}, up, false},
      {"same state after the repeat interval", Last{{up, now - 300s}}, up, true},
      {"changed state", Last{{up, now}}, "path=relayed limited=true transport=TCP", true},
      {"back up after down", Last{{"down", now}}, up, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkLineDue(c.last, c.state, now), c.want);
  }
}

// The first argument is how long the device has been stuck, the second when the last line was
// written, if ever. Both limits are inclusive, at 120 s and 600 s. In the last two checks an hour
// has passed, so only the gap since the last line decides.
TEST(StuckDiag, DueAfterTwoMinutesThenEveryTenMinutes) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuckDiagDue(119s, std::nullopt, now));
  EXPECT_TRUE(stuckDiagDue(120s, std::nullopt, now));
  EXPECT_FALSE(stuckDiagDue(1h, now - 599s, now));
  EXPECT_TRUE(stuckDiagDue(1h, now - 600s, now));
}

TEST(StuckDiag, Line) {
  // The fields left alone here show the placeholders: relay=[-], last-dial=[none], and no upgrade
  // or register part at all.
  StuckDiag d;
  d.now = std::chrono::steady_clock::now();
  d.peer = "ABCDEFGH";
  d.state = std::string(kStateRelayedLimited);
  // 150.4 s rounds to 150 s, shown as 2m30s.
  d.stuckFor = 150'400ms;
  d.counts = "conns=1 (direct=0, relayed=1, limited=1)";
  d.knownMix = "0 addr: direct=0 (ip4=0 ip6=0) circuit=0";
  d.reach = "Unknown";
  EXPECT_EQ(stuckDiagLine(d),
            "diag: peer=ABCDEFGH state=connected(relayed-limited) for=2m30s "
            "conns=1 (direct=0, relayed=1, limited=1) known-addrs=[0 addr: direct=0 (ip4=0 ip6=0) "
            "circuit=0] lan-sighting=false reach=Unknown relay=[-] last-dial=[none]");

  // The same value is filled in further, so the state and counts set above still hold in the
  // second line.
  d.lanSighting = true;
  // The leading "relay: " is dropped in the output, where the field name already says it.
  d.relayLine = "relay: reserved via QmRelay";
  // The age is counted from d.now, giving "42s ago". The line break and double space in the result
  // are squeezed to single spaces, so the diagnosis stays on one line.
  d.lastDial =
      dialNote{d.now - 42s, "upgrade", "", "", "FAILED  internet:\n no direct address known"};
  d.upFails = 2;
  // 59.6 s rounds up to a full minute and prints as 1m0s.
  d.upNext = d.now + 59'600ms;
  d.absentReads = 3;
  d.registerNext = d.now - 5s;  // already due: shown as zero, not negative
  const std::string line = stuckDiagLine(d);
  EXPECT_NE(line.find(" lan-sighting=true reach=Unknown relay=[reserved via QmRelay] "
                      "last-dial=[42s ago path=upgrade sources=- result=FAILED internet: no "
                      "direct address known] upgrade-fails=2 next-upgrade-in=1m0s "
                      "register=[absent reads=3 next-check-in=0s]"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace core
