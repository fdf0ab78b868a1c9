/*
 * Checks how mDNS messages are turned into peer discovery: which name forms a query asks for, what
 * answer is built for our addresses, and which peers are read out of somebody else's answer. The
 * service goes by two names, the bare one that js-libp2p uses and the one ending in .local, and a
 * bit mask says which of them an answer covers. Answers are mostly checked by parsing them again,
 * and the bare form also byte for byte against a js-libp2p packet. Reading drops our own id,
 * goodbyes and entries that do not belong to the service.
 */
#include "p2p/proto/mdns_records.hpp"

#include <gtest/gtest.h>

#include "p2p/base/encoding.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/unit/p2p_mdns/mdns_packets.hpp"

namespace p2p::mdns {
namespace {

using testsupport::peerFromSeedByte;

constexpr std::string_view kService = "orvella-pylon";

Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }
std::vector<Multiaddr> mas(std::initializer_list<std::string_view> texts) {
  std::vector<Multiaddr> out;
  for (auto t : texts) out.push_back(ma(t));
  return out;
}

// The seed decides the peer id, so the same seed given to readSightings() makes the answer count
// as our own.
Self self(uint8_t seed, std::string instance = "inst1") {
  return Self{std::string(kService), std::move(instance), peerFromSeedByte(seed)};
}

// ASSERT macros need a function returning void, so this helper records a failure with EXPECT and
// goes on to the value.
Message parsed(const Result<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return parseMessage(bytes.value()).value();
}

TEST(MdnsRecords, AskedFormsFollowTheQuestions) {
  auto query = [](std::vector<Question> qs, uint16_t flags = 0) {
    Message m;
    m.flags = flags;
    m.questions = std::move(qs);
    return m;
  };
  // The two forms differ in name and also in the unicast bit, which has no influence on the form
  // reported.
  const Question bare{"orvella-pylon", type::kPtr, kClassIn, false};
  const Question local{"orvella-pylon.local", type::kPtr, kClassIn, true};
  struct Case {
    std::string name;
    Message m;
    // A mask of the forms to answer in; 0 means the message calls for no answer. Names match
    // without regard to case and must match whole, so a longer name that ends in ours gives 0, as
    // does a message flagged as a response even when it repeats both questions.
    unsigned want;
  } cases[] = {
      {"js query", parseMessage(hexDecode(mdnstest::kJsQueryHex).value()).value(), kBareForm},
      {"our query", buildQuery(kService), kBothForms},
      {"local form, QU", query({local}), kLocalForm},
      {"other case, ANY type and class", query({{"Orvella-Pylon.LOCAL", type::kAny, 255, false}}),
       kLocalForm},
      {"another service", query({{"_http._tcp.local", type::kPtr, kClassIn, false}}), 0},
      {"a longer name ending in ours", query({{"x.orvella-pylon.local", type::kPtr, 1, false}}), 0},
      {"A question for our name", query({{"orvella-pylon.local", type::kA, 1, false}}), 0},
      {"a response", query({bare, local}, kFlagResponse), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askedForms(c.m, kService), c.want);
  }
}

// The bare-form answer must be what js-libp2p itself would send for the same peer.
TEST(MdnsRecords, BareAnswerMatchesJsLibp2pBytes) {
  // The instance name is part of the packet, so it has to be the one from the captured answer for
  // the bytes to agree.
  auto bytes = encodeAnswer(self(1, std::string(mdnstest::kJsInstance)),
                            mas({"/ip4/10.77.0.2/tcp/4001", "/ip6/fd77::2/tcp/4001"}), kBareForm,
                            kRecordTtl);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(hexEncode(*bytes), mdnstest::kJsAnswerHex);
}

TEST(MdnsRecords, LocalAnswerCarriesPtrTxtSrvAndHostAddresses) {
  const Message m =
      parsed(encodeAnswer(self(1),
                          mas({"/ip4/10.77.0.2/udp/4002/quic-v1", "/ip4/10.77.0.2/tcp/4001",
                               "/ip6/fd77::2/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}),
                          kLocalForm, kRecordTtl));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name, "orvella-pylon.local");
  EXPECT_EQ(std::get<Ptr>(m.answers[0].data).target, "inst1.orvella-pylon.local");
  // TXT strings and the other records are collected in the order they appear, so the comparisons
  // below pin the order as well as the content.
  std::vector<std::string> txt;
  std::vector<std::pair<std::string, uint16_t>> others;
  for (const auto& r : m.additionals) {
    EXPECT_EQ(r.ttl, kRecordTtl);
    if (const auto* t = std::get_if<Txt>(&r.data)) {
      EXPECT_EQ(r.name, "inst1.orvella-pylon.local");
      // Each address has a TXT record of its own under the same instance name.
      ASSERT_EQ(t->strings.size(), 1u);
      txt.push_back(t->strings[0]);
    } else {
      others.emplace_back(r.name, r.type);
    }
  }
  const std::string id = peerFromSeedByte(1).toBase58();
  // The loopback address is not announced on a link that has others.
  EXPECT_EQ(txt, (std::vector<std::string>{"dnsaddr=/ip4/10.77.0.2/udp/4002/quic-v1/p2p/" + id,
                                           "dnsaddr=/ip4/10.77.0.2/tcp/4001/p2p/" + id,
                                           "dnsaddr=/ip6/fd77::2/tcp/4001/p2p/" + id}));
  EXPECT_EQ(others, (std::vector<std::pair<std::string, uint16_t>>{
                        {"inst1.orvella-pylon.local", type::kSrv},
                        {"inst1.local", type::kA},
                        {"inst1.local", type::kAaaa}}));
  for (const auto& r : m.additionals) {
    if (const auto* srv = std::get_if<Srv>(&r.data)) {
      // The UDP address with port 4002 comes first in the input and is passed over.
      EXPECT_EQ(*srv, (Srv{0, 0, 4001, "inst1.local"}));  // the first TCP port
    }
  }
}

// Our answers in both forms are read back by our reader, and the last PTR of the answer
// section is the bare one, which is the one js-libp2p reads.
TEST(MdnsRecords, AnswersInEitherFormAreFound) {
  const auto addrs = mas({"/ip4/10.77.0.2/tcp/4001", "/ip6/fd77::2/tcp/4001"});
  for (unsigned forms : {unsigned{kLocalForm}, unsigned{kBareForm}, unsigned{kBothForms}}) {
    SCOPED_TRACE(forms);
    const Message m = parsed(encodeAnswer(self(1), addrs, forms, kRecordTtl));
    const auto seen = readSightings(m, kService, peerFromSeedByte(2));
    // With both forms the same addresses are present twice, under two instance names, yet the
    // reader must give one sighting with each address once.
    EXPECT_EQ(seen, (std::vector<Sighting>{{peerFromSeedByte(1), addrs}}));
    EXPECT_TRUE(readSightings(m, kService, peerFromSeedByte(1)).empty());  // our own
    EXPECT_TRUE(readSightings(m, "other-service", peerFromSeedByte(2)).empty());
    if (forms & kBareForm) {
      // Overwritten at each PTR, so after the loop it points to the last one. It points into m,
      // which lives until the end of the pass.
      const Record* lastPtr = nullptr;
      for (const auto& r : m.answers) {
        if (r.type == type::kPtr) lastPtr = &r;
      }
      ASSERT_NE(lastPtr, nullptr);
      EXPECT_EQ(lastPtr->name, kService);
    }
  }
}

TEST(MdnsRecords, ReadsSightingsFromForeignAnswers) {
  const PeerId p1 = peerFromSeedByte(1), p2 = peerFromSeedByte(2), me = peerFromSeedByte(3);
  const std::string id1 = p1.toBase58(), id2 = p2.toBase58(), idMe = me.toBase58();
  auto txt = [](std::string name, std::vector<std::string> strings, uint32_t ttl = 120) {
    return Record{std::move(name), type::kTxt, kClassIn, false, ttl, Txt{std::move(strings)}};
  };
  auto ptr = [](std::string name, std::string target) {
    return Record{std::move(name), type::kPtr, kClassIn, false, 120, Ptr{std::move(target)}};
  };
  auto response = [](std::vector<Record> answers, std::vector<Record> additionals = {}) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
  };
  std::vector<std::string> many;
  // 40 addresses on ports 1000 to 1039 for one peer; the reader should keep the first 32, ports
  // 1000 to 1031.
  for (int i = 0; i < 40; ++i) {
    many.push_back("dnsaddr=/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i) + "/p2p/" + id1);
  }
  std::vector<Multiaddr> first32;
  for (int i = 0; i < 32; ++i)
    first32.push_back(ma("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i)));

  // want lists peers in the order they are first seen, answers before additionals. In the mixed
  // case, p1's address turns up again under b and is not added twice, while the entry without an
  // id and the one with another key are dropped. In the PTR case the TXT name does not contain the
  // service, so the PTR alone ties them together, ignoring case. The goodbye case uses an address
  // that is otherwise accepted, so its TTL of 0 makes the difference.
  struct Case {
    std::string name;
    Message m;
    std::vector<Sighting> want;
  } cases[] = {
      {"js answer",
       parseMessage(hexDecode(mdnstest::kJsAnswerHex).value()).value(),
       {{p1, mas({"/ip4/10.77.0.2/tcp/4001", "/ip6/fd77::2/tcp/4001"})}}},
      {"instance named by a PTR, in upper case",
       response({ptr("ORVELLA-PYLON.local", "Peer")},
                {txt("peer", {"dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/" + id2})}),
       {{p2, mas({"/ip4/10.0.0.2/tcp/1"})}}},
      {"two peers, self, junk and addresses without an ID",
       response({txt("a.orvella-pylon",
                     {"dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/" + id1, "dnsaddr=/ip4/10.0.0.9/tcp/9",
                      "dnsaddr=garbage", "other=/ip4/10.0.0.8/tcp/8/p2p/" + id1}),
                 txt("m.orvella-pylon.local", {"dnsaddr=/ip4/10.0.0.3/tcp/3/p2p/" + idMe})},
                {txt("b.orvella-pylon.local", {"dnsaddr=/ip4/10.0.0.2/tcp/2/p2p/" + id2,
                                               "dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/" + id1})}),
       {{p1, mas({"/ip4/10.0.0.1/tcp/1"})}, {p2, mas({"/ip4/10.0.0.2/tcp/2"})}}},
      {"TXT of an instance of another service",
       response({ptr("_http._tcp.local", "x._http._tcp.local")},
                {txt("x._http._tcp.local", {"dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/" + id1})}),
       {}},
      {"the bare service name itself is no instance",
       response({txt("orvella-pylon", {"dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/" + id1})}),
       {}},
      {"goodbye", response({txt("a.orvella-pylon", {many[0]}, 0)}), {}},
      {"addresses per peer are bounded", response({txt("a.orvella-pylon", many)}), {{p1, first32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readSightings(c.m, kService, me), c.want);
  }
  // The same records that gave a sighting in the first case must give none once the response flag
  // is cleared.
  Message query = cases[0].m;
  query.flags = 0;
  EXPECT_TRUE(readSightings(query, kService, me).empty());
}

TEST(MdnsRecords, LegacyAnswerEchoesTheQueryWithoutCacheFlush) {
  Message query = parseMessage(hexDecode(mdnstest::kJsQueryHex).value()).value();
  query.id = 0x1234;
  // A second question shows that the whole list is echoed, not just the first entry.
  query.questions.push_back({"orvella-pylon.local", type::kPtr, kClassIn, false});
  const Message m = parsed(
      encodeAnswer(self(1), mas({"/ip4/10.77.0.2/tcp/4001"}), kBothForms, kLegacyTtl, &query));
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_EQ(m.questions, query.questions);
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      // A plain DNS resolver would take the cache-flush bit for part of the class and fail to
      // recognise the record.
      EXPECT_FALSE(r.cacheFlush) << r.name;
      EXPECT_EQ(r.ttl, kLegacyTtl);
    }
  }
}

TEST(MdnsRecords, NothingToAnnounceIsNoAnswer) {
  // The second list is not empty, but its one entry is a relay circuit address, which is not
  // announced. Both end in kNotFound, so a caller can tell "nothing to say" from a real failure.
  for (const auto& addrs : {std::vector<Multiaddr>{},
                            mas({"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpG"
                                 "wR6QcTP6QRMuD/p2p-circuit"})}) {
    auto bytes = encodeAnswer(self(1), addrs, kBothForms, kRecordTtl);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), ErrorKind::kNotFound);
  }
  // Loopback is announced when it is all there is (a peer alone on one host).
  EXPECT_TRUE(encodeAnswer(self(1), mas({"/ip4/127.0.0.1/tcp/1"}), kBothForms, kRecordTtl));
}

// Many long addresses in both forms: the answer drops addresses until it fits a packet.
TEST(MdnsRecords, LargeAnswersAreCutToOnePacket) {
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 40; ++i) {
    // With the dnsaddr prefix and the peer id each string is 139 bytes. Forty of them in two forms
    // come to 11120 bytes before any record heads, so they cannot all fit in 9000.
    addrs.push_back(ma("/ip6/fd77:1234:5678:9abc:def0:1234:5678:" + std::to_string(1000 + i) +
                       "/udp/4001/quic-v1/webtransport"));
  }
  // An instance name of 63 bytes is the longest that fits a label, which makes the names as costly
  // as they can be.
  auto bytes = encodeAnswer(self(1, std::string(63, 'q')), addrs, kBothForms, kRecordTtl);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_LE(bytes->size(), kMaxPacketSize);
  // The reader has a different id from the sender, otherwise the sighting would be dropped as our
  // own.
  const auto seen = readSightings(parseMessage(*bytes).value(), kService, peerFromSeedByte(2));
  ASSERT_EQ(seen.size(), 1u);
  // The lower bound catches an answer cut far more than needed, and the upper one proves that
  // something was cut at all.
  EXPECT_GT(seen[0].addrs.size(), 8u);
  EXPECT_LT(seen[0].addrs.size(), addrs.size());
  EXPECT_EQ(seen[0].addrs.front(), addrs.front());  // dropped from the end
}

}  // namespace
}  // namespace p2p::mdns
