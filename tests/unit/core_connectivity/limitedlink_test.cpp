/*
 * Checks the rules for a device that can be reached only over limited relay circuits: how its
 * connections are rated, what traffic may pass, and what the user and the log are told. linkModeOf
 * reduces a list of connections to one LinkMode, and decideLimited weighs that mode against the
 * traffic class and size. A refusal is put into a sentence, which serves both as the message of
 * the error and as part of the log line. The tests work on plain values, share no changing state
 * and can run in any order.
 */
#include "core/connectivity/limitedlink.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using p2p::ConnectionInfo;
using p2p::Multiaddr;

// Used with the limited flag both on and off, to show that the flag and not the circuit form of
// the address decides the mode.
constexpr const char* kRelayed =
    "/ip4/93.184.216.34/tcp/4001/p2p/12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD"
    "/p2p-circuit";

// The peer stays unset, as these tests rate connections only by the fields filled in here.
ConnectionInfo conn(const char* remote, bool limited, bool closed = false) {
  ConnectionInfo c;
  c.remote = Multiaddr::parse(remote).value();
  c.limited = limited;
  c.closed = closed;
  return c;
}

// One live connection without the limit makes the link usable, even when it comes after a limited
// one in the list. Closed entries count for nothing: a closed direct connection beside a live
// limited one gives kLimitedOnly, and a list of closed ones gives the same result as an empty
// list.
TEST(LimitedLink, LinkModeCountsOnlyLiveConnections) {
  const ConnectionInfo direct = conn("/ip4/192.168.1.20/tcp/4001", false);
  const ConnectionInfo relay = conn(kRelayed, true);
  const ConnectionInfo closedDirect = conn("/ip4/192.168.1.20/tcp/4001", false, true);
  const ConnectionInfo closedRelay = conn(kRelayed, true, true);
  struct Case {
    const char* name;
    std::vector<ConnectionInfo> conns;
    LinkMode want;
  } cases[] = {
      {"direct and limited relay", {relay, direct}, LinkMode::kUsable},
      {"unlimited relay circuit", {conn(kRelayed, false)}, LinkMode::kUsable},
      {"nothing", {}, LinkMode::kNone},
      {"only limited", {relay}, LinkMode::kLimitedOnly},
      {"closed direct beside a limited one", {closedDirect, relay}, LinkMode::kLimitedOnly},
      {"all closed", {closedDirect, closedRelay}, LinkMode::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkModeOf(c.conns), c.want);
  }
}

// The cap is 96 * 1024 = 98304 bytes and is inclusive, so 98305 is the first size refused for
// clipboard and metadata. File transfers and shares are refused on a limited link even at size 0,
// yet shares pass when there is no link, because a dial may still produce a usable one. Class
// values outside the list, 6 and -1, are refused instead of being let through.
TEST(LimitedLink, Decisions) {
  const LinkMode limited = LinkMode::kLimitedOnly;
  struct Case {
    const char* name;
    LinkMode mode;
    trafficClass cls;
    int64_t size;
    bool allowed, permission;
    std::string reason;
  } cases[] = {
      {"usable link carries anything", LinkMode::kUsable, trafficClass::kTransfer, 1 << 30, true,
       false, ""},
      {"no link: the stack dials", LinkMode::kNone, trafficClass::kShares, 0, true, false, ""},
      {"heartbeat", limited, trafficClass::kPresence, 0, true, true,
       "pylon: presence over a relay-only (limited) link"},
      {"pairing", limited, trafficClass::kPairing, 0, true, true,
       "pylon: pairing over a relay-only (limited) link"},
      {"clipboard at the cap", limited, trafficClass::kClipboard, 98304, true, true,
       "pylon: clipboard over a relay-only (limited) link"},
      {"clipboard one byte over", limited, trafficClass::kClipboard, 98305, false, false, ""},
      {"metadata small", limited, trafficClass::kMetadata, 10, true, true,
       "pylon: metadata over a relay-only (limited) link"},
      {"metadata over", limited, trafficClass::kMetadata, 98305, false, false, ""},
      {"file fetch", limited, trafficClass::kTransfer, 0, false, false, ""},
      {"shares", limited, trafficClass::kShares, 0, false, false, ""},
      {"class above the list", limited, static_cast<trafficClass>(6), 0, false, false, ""},
      {"negative class", limited, static_cast<trafficClass>(-1), 0, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitedDecision d = decideLimited(c.mode, c.cls, c.size);
    EXPECT_EQ(d.allowed, c.allowed);
    // Permission is wanted only for traffic that is allowed over a limited link. A refusal has
    // neither permission nor reason, so it looks like a usable link in these two fields, and
    // callers must test allowed first.
    EXPECT_EQ(d.needsPermission, c.permission);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(LimitedLink, ClassText) {
  EXPECT_EQ(trafficClassText(trafficClass::kPresence), "presence");
  EXPECT_EQ(trafficClassText(trafficClass::kShares), "shares");
  // Values just outside the list on either side must give a text, not an index out of range.
  EXPECT_EQ(trafficClassText(static_cast<trafficClass>(6)), "unknown");
  EXPECT_EQ(trafficClassText(static_cast<trafficClass>(-1)), "unknown");
}

// Transfers and shares have wording of their own, and the other classes tried here, the unlisted
// value 9 among them, get "this much". An empty label is replaced by "that device", so the
// sentence still reads.
TEST(LimitedLink, RefusalSentences) {
  EXPECT_EQ(limitedRefusalSentence(trafficClass::kClipboard, "Device c6vnc6"),
            "Only a relay link is available to Device c6vnc6 right now, and it can't carry this "
            "much. Put both devices on the same network, or wait for a direct link.");
  struct Case {
    trafficClass cls;
    const char* label;
    const char* wantFragment;
  } cases[] = {
      {trafficClass::kTransfer, "Anna's Mac",
       "available to Anna's Mac right now, and it can't "
       "carry a file transfer."},
      {trafficClass::kShares, "Anna's Mac", "can't carry shared folders."},
      {trafficClass::kMetadata, "Anna's Mac", "can't carry this much."},
      {static_cast<trafficClass>(9), "x", "can't carry this much."},
      {trafficClass::kClipboard, "", "available to that device right now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantFragment);
    EXPECT_NE(limitedRefusalSentence(c.cls, c.label).find(c.wantFragment), std::string::npos)
        << limitedRefusalSentence(c.cls, c.label);
  }
}

TEST(LimitedLink, ErrorIsRelayOnlyAndShowsTheSentence) {
  const std::string sentence = limitedRefusalSentence(trafficClass::kTransfer, "Anna's Mac");
  const p2p::Error err = makeLimitedError(sentence);
  EXPECT_EQ(err.message(), sentence);
  EXPECT_TRUE(err.is(p2p::ErrorKind::kLimited));
  // This has to be an ASSERT, because the next line dereferences the cause.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "relay-only link");
  EXPECT_EQ(relayOnlySentinel().message(), "relay-only link");
  // Callers that add context keep the verdict testable.
  EXPECT_TRUE(err.withContext("fetch").is(p2p::ErrorKind::kLimited));
  // The same sentence under another kind is not a limited error, so the verdict rests on the kind
  // and not on the text.
  EXPECT_FALSE(p2p::Error(p2p::ErrorKind::kUnavailable, sentence).is(p2p::ErrorKind::kLimited));
}

// Upper bounds are exclusive: 1023 falls in "<1K" and 1024 already in "<16K". Zero and negative
// sizes have no bucket and print as "-".
TEST(LimitedLink, SizeBuckets) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {
      {-5, "-"},         {0, "-"},
      {1, "<1K"},        {1023, "<1K"},
      {1024, "<16K"},    {16383, "<16K"},
      {16384, "<1M"},    {1048575, "<1M"},
      {1048576, ">=1M"}, {int64_t{1} << 40, ">=1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(limitedSizeBucket(c.size), c.want);
  }
}

TEST(LimitedLink, LogLinesAndThrottleKeys) {
  const std::string sentence = limitedRefusalSentence(trafficClass::kClipboard, "Anna's Mac");
  // The line gives a bucket instead of the exact size: 98305 bytes is one over the 96KB cap and
  // falls in "<1M".
  EXPECT_EQ(limitedRefusalLine("Device c6vnc6", trafficClass::kClipboard, 98305, sentence),
            "limited: refused peer=Device c6vnc6 kind=clipboard size=<1M max=96KB — " + sentence +
                " (further clipboard refusals for this device muted 30s)");
  EXPECT_EQ(limitedCarryLine("Device c6vnc6", trafficClass::kPresence),
            "limited: carrying peer=Device c6vnc6 kind=presence over a relay-only link (cap 96KB "
            "per item)");
  EXPECT_EQ(limitedInboundRefusalLine("Device c6vnc6", trafficClass::kShares),
            "limited: refused peer=Device c6vnc6 kind=shares inbound — the only link to this "
            "device is a capped relay circuit (muted 30s)");
  // The first 51 characters end just inside the word "inbound", enough to check the peer and the
  // class.
  EXPECT_EQ(limitedInboundRefusalLine("Device c6vnc6", trafficClass::kTransfer).substr(0, 51),
            "limited: refused peer=Device c6vnc6 kind=transfer i");

  // Each key joins an action, a class and a peer id with "|". Refusing, carrying and serving
  // therefore have separate keys even for the same class and peer, and a mute on one does not
  // silence the others.
  EXPECT_EQ(limitedRefusalKey(trafficClass::kClipboard, "12D3KooWX"),
            "limited-refuse|clipboard|12D3KooWX");
  EXPECT_EQ(limitedCarryKey(trafficClass::kPresence, "12D3KooWX"),
            "limited-carry|presence|12D3KooWX");
  EXPECT_EQ(limitedServeKey(trafficClass::kShares, "12D3KooWX"), "limited-serve|shares|12D3KooWX");

  // The two classes refused inbound are the ones that decideLimited turns down even at size 0, so
  // both directions agree on them.
  EXPECT_TRUE(refusesInboundOnLimited(trafficClass::kShares));
  EXPECT_TRUE(refusesInboundOnLimited(trafficClass::kTransfer));
  EXPECT_FALSE(refusesInboundOnLimited(trafficClass::kClipboard));
  EXPECT_FALSE(refusesInboundOnLimited(trafficClass::kPresence));
}

}  // namespace
}  // namespace core
