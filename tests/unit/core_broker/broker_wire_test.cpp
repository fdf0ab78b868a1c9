// The broker's wire forms and what is taken from a broker's answer.
#include "core/connectivity/broker_wire.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_keys.hpp"

namespace {

using core::rvEntry;
using testsupport::peerFromSeedByte;

// Compares the broker's JSON text and decoded values with exact expectations: one entry is written
// and read back, whole answers are accepted or refused, and decoded entries become peer records.
// The tests run apart from each other and share only these two peer IDs. The IDs have to differ,
// because the record test files an entry under kA and expects kB out of it.
const std::string kA = peerFromSeedByte(1).toBase58();
const std::string kB = peerFromSeedByte(2).toBase58();

TEST(BrokerWire, EntryKeepsKeyOrderAndLeavesEmptyFieldsOut) {
  // The encoded text is compared whole, so a changed key order fails here even though the result
  // would still decode to an equal entry.
  rvEntry e{.peer = kA, .addrs = {"/ip4/1.2.3.4/tcp/1/p2p/" + kA}, .name = "Box", .os = "linux"};
  EXPECT_EQ(core::encodeEntry(e), R"({"peer":")" + kA + R"(","addrs":["/ip4/1.2.3.4/tcp/1/p2p/)" +
                                      kA + R"("],"name":"Box","os":"linux"})");
  auto back = core::decodeEntry(core::encodeEntry(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // A peer that does not parse as an ID refuses the entire entry.
  EXPECT_FALSE(core::decodeEntry(R"({"peer":"nope","addrs":[]})"));
}

TEST(BrokerWire, HostileAnswers) {
  const std::string entry =
      R"({"peer":")" + kA + R"(","addrs":["/ip4/1.2.3.4/tcp/1/p2p/)" + kA + R"("],"t":17})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    size_t peers;
  };
  // The oversize body holds kMaxAnswerBytes letters in one string, so the 13 characters of JSON
  // around them take it past the limit.
  const Case cases[] = {
      {"valid", R"({"peers":[)" + entry + R"(],"relays":"x"})", true, 1},
      {"nulls read as empty", R"({"peers":null,"relays":null})", true, 0},
      {"empty object", "{}", true, 0},
      {"not json", "<html>", false, 0},
      {"not an object", "[]", false, 0},
      {"peers not a list", R"({"peers":"x"})", false, 0},
      {"relays not text", R"({"peers":[],"relays":3})", false, 0},
      {"entry not an object", R"({"peers":[1]})", false, 0},
      {"peer not text", R"({"peers":[{"peer":5}]})", false, 0},
      {"addrs not a list", R"({"peers":[{"addrs":"/ip4/1.2.3.4"}]})", false, 0},
      {"addr not text", R"({"peers":[{"addrs":[7]}]})", false, 0},
      {"t not a number", R"({"peers":[{"t":"now"}]})", false, 0},
      {"too deep", std::string(100, '[') + std::string(100, ']'), false, 0},
      {"oversize", R"({"relays":")" + std::string(core::kMaxAnswerBytes, 'a') + R"("})", false, 0},
      {"invalid utf-8", "{\"relays\":\"\xff\"}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = core::decodeAnswer(c.body);
    // An ASSERT, because the next line dereferences the answer.
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(a->peers.size(), c.peers);
  }
  // Lists beyond their bounds are cut, not refused.
  std::string many = R"({"peers":[)";
  // The entries are identical, so the count checked below also shows that decoding does not merge
  // duplicates.
  for (size_t i = 0; i < core::kMaxAnswerEntries + 5; ++i) many += (i ? "," : "") + entry;
  auto a = core::decodeAnswer(many + "]}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->peers.size(), core::kMaxAnswerEntries);
}

TEST(BrokerWire, RecordsComeFromTheAddressesPeerIDs) {
  const auto self = peerFromSeedByte(3);
  const std::string me = self.toBase58();
  const std::string relay = peerFromSeedByte(4).toBase58();
  const std::vector<rvEntry> entries = {
      // Filed as A, but the addresses say B: B it is.
      {.peer = kA,
       .addrs = {"/ip4/5.6.7.8/tcp/4001/p2p/" + kB, "/ip4/5.6.7.8/tcp/4001/p2p/" + kB,
                 "/ip4/9.9.9.9/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + kB}},
      {.peer = kA,
       .addrs = {"/ip4/5.6.7.9/tcp/1",                   // no peer ID
                 "/ip4/127.0.0.1/tcp/1/p2p/" + kA,       // this machine
                 "/ip4/0.0.0.0/tcp/1/p2p/" + kA,         // nowhere
                 "/ip4/224.0.0.251/udp/5353/p2p/" + kA,  // multicast
                 "/ip6/fe80::1/tcp/1/p2p/" + kA,         // link-local
                 "garbage",
                 "/ip4/1.1.1.1/tcp/1/p2p/" + me,  // this node
                 "/dns4/a.example/tcp/1/p2p/" + kA}},
  };
  const auto recs = core::entriesToRecords(entries, self);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id.toBase58(), kB);
  // Three addresses went in. The repeated one is kept once, and the circuit address belongs to the
  // peer after p2p-circuit, not to the relay.
  EXPECT_EQ(recs[0].addrs.size(), 2u);
  EXPECT_EQ(recs[1].id.toBase58(), kA);
  // Seven of the eight addresses are dropped singly without losing the entry; the DNS name passes
  // without being an IP address.
  ASSERT_EQ(recs[1].addrs.size(), 1u);
  EXPECT_EQ(recs[1].addrs[0].toString(), "/dns4/a.example/tcp/1/p2p/" + kA);
}

TEST(BrokerWire, RendezvousKeys) {
  EXPECT_TRUE(core::validRendezvousKey("ovpylon1-ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  // Same length as the accepted key, so the digit 1 alone refuses it.
  EXPECT_FALSE(core::validRendezvousKey("ovpylon1-ABCDEFGHIJKLMNOPQRSTUVWXY1"));
  EXPECT_FALSE(core::validRendezvousKey("ovpylon1-abc"));
  EXPECT_FALSE(core::validRendezvousKey("xxpylon1-ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
}

}  // namespace
