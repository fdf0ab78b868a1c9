/*
 * Checks how direct links are chosen, written and read back, using fixed peer ids and literal
 * addresses with no node running. Raw address lists go through reachableAddrs, which filters them
 * and adds the peer id, then through bestDirectAddrs, which orders and caps them. The result
 * becomes an "ovp1:" link that parseDirectLink takes apart again. The helpers wrap and unwrap
 * links by hand, so a test can feed the parser JSON of its own making and can read a link's JSON
 * without relying on the parser. Refusal messages are compared whole, so rewording one means
 * changing it here too.
 */
#include "core/connectivity/directconnect.hpp"

#include <gtest/gtest.h>

#include "p2p/base/encoding.hpp"

namespace core {
namespace {

using p2p::Multiaddr;

constexpr const char* kPeerA = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
constexpr const char* kPeerB = "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD";

// kPeerA stands for the device the link is about. Passing kPeerB gives the address of a second
// device or, with "/p2p-circuit" added, of a relay.
std::string withPeer(const std::string& addr, const char* peer = kPeerA) {
  return addr + "/p2p/" + peer;
}

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// Takes text that need not be valid JSON, so the refusal cases can get past the base64 step and
// reach the checks behind it.
std::string linkOf(std::string_view json) {
  return "ovp1:" + p2p::base64Encode(p2p::asBytes(json), p2p::Base64Alphabet::kUrl, false);
}

// Skips five characters, the length of "ovp1:", so the link must be at least that long or substr
// throws. A payload that does not decode records a failure and gives an empty string; ASSERT
// cannot be used here because the function returns a value.
std::string payloadOf(const std::string& link) {
  auto json = p2p::base64Decode(std::string_view(link).substr(5), p2p::Base64Alphabet::kUrl, false);
  EXPECT_TRUE(json.has_value()) << link;
  return json ? p2p::toString(*json) : "";
}

// A text that does not parse is reported and left out, so the list can come back shorter than the
// input.
std::vector<Multiaddr> addrs(std::initializer_list<std::string> list) {
  std::vector<Multiaddr> out;
  for (const auto& text : list) {
    auto a = Multiaddr::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    if (a) out.push_back(*a);
  }
  return out;
}

TEST(DirectLink, ReachableAddrsChooseByPrefixAndKeepCircuits) {
  const auto self = p2p::PeerId::parse(kPeerA).value();
  // kPeerB is the relay. The expected text later gains kPeerA's id after the circuit part, naming
  // the device reached through the relay.
  const std::string circuit = withPeer("/ip4/93.184.216.200/tcp/4001", kPeerB) + "/p2p-circuit";
  struct Case {
    const char* name;
    std::vector<Multiaddr> iface, host;
    std::vector<std::string> want;  // without the peer suffix
  } cases[] = {
      {"loopback and private only: nothing",
       {},
       addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001", "/ip6/::1/tcp/4001"}),
       {}},
      {"relay circuits only", {}, addrs({"/ip4/192.168.1.5/tcp/4001", circuit}), {circuit}},
      {"one QUIC and one TCP per IPv6 /64",
       addrs({"/ip6/2606:4700:10:20::1/udp/4001/quic-v1",
              "/ip6/2606:4700:10:20::2/udp/4001/quic-v1", "/ip6/2606:4700:10:20::1/tcp/4001",
              "/ip6/2606:4700:10:20::2/tcp/4001"}),
       {},
       {"/ip6/2606:4700:10:20::1/udp/4001/quic-v1", "/ip6/2606:4700:10:20::1/tcp/4001"}},
      {"interface addresses first, host addresses share the budget, duplicates once",
       addrs({"/ip4/93.184.1.1/tcp/1", "/ip4/93.184.2.1/tcp/1"}),
       addrs({"/ip4/93.184.1.1/tcp/1", "/ip4/93.184.3.1/tcp/1", circuit, "/ip4/10.0.0.2/tcp/1",
              "/ip4/93.184.3.9/tcp/1", "/ip4/93.184.4.1/tcp/1", "/ip4/93.184.5.1/tcp/1", circuit}),
       {"/ip4/93.184.1.1/tcp/1", "/ip4/93.184.2.1/tcp/1", "/ip4/93.184.3.1/tcp/1", circuit,
        "/ip4/93.184.4.1/tcp/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const auto& a : c.want) want.push_back(withPeer(a));
    EXPECT_EQ(reachableAddrs(c.iface, c.host, self), want);
  }
}

TEST(DirectLink, BestAddrsPutQuicFirstAndKeepFour) {
  const std::vector<std::string> reachable{
      withPeer("/ip4/93.184.216.34/tcp/4001"),
      withPeer("/ip4/93.184.216.34/udp/4001/quic-v1"),
      withPeer("/ip6/2606:4700::1/tcp/4001"),
      withPeer("/ip4/93.184.216.200/tcp/4001/p2p/" + std::string(kPeerB) + "/p2p-circuit"),
      withPeer("/ip6/2606:4700::1/udp/4001/quic-v1"),
      withPeer("/ip4/198.51.99.1/udp/4001/quic-v1/webtransport"),
  };
  // Input order is kept within each group: the QUIC entries 1, 4 and 5 come first, with
  // webtransport counted among them, then TCP entry 0. That makes four, so TCP entry 2 and the
  // circuit at 3 are left out.
  EXPECT_EQ(bestDirectAddrs(reachable),
            (std::vector<std::string>{reachable[1], reachable[4], reachable[5], reachable[0]}));
  EXPECT_TRUE(bestDirectAddrs({}).empty());

  // All six addresses go in and four come out after parsing, so building a link applies the same
  // choice as bestDirectAddrs. The parsed addresses have lost their "/p2p/" ending, since the id
  // is held once in the peer field.
  const auto link = buildDirectLink(kPeerA, "Anna's Mac", reachable);
  ASSERT_TRUE(link.has_value());
  const auto parsed = parseDirectLink(*link);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(texts(parsed->addrs),
            (std::vector<std::string>{
                "/ip4/93.184.216.34/udp/4001/quic-v1", "/ip6/2606:4700::1/udp/4001/quic-v1",
                "/ip4/198.51.99.1/udp/4001/quic-v1/webtransport", "/ip4/93.184.216.34/tcp/4001"}));
  // No address means no link at all, whereas encodeDirectLink would write an empty list.
  EXPECT_FALSE(buildDirectLink(kPeerA, "Anna's Mac", {}).has_value());
}

TEST(DirectLink, EncodingAndRoundTrip) {
  // This local hides the addrs() helper for the rest of the test.
  const std::vector<std::string> addrs{
      withPeer("/ip4/93.184.216.34/udp/4001/quic-v1"),
      withPeer("/ip4/93.184.216.200/tcp/4001/p2p/" + std::string(kPeerB) + "/p2p-circuit")};
  const std::string link = encodeDirectLink(kPeerA, "Anna's Mac", addrs);
  ASSERT_TRUE(link.starts_with("ovp1:"));
  EXPECT_EQ(link.find_first_of("=+/", 5), std::string::npos);
  // The exact text pins the key order, the absence of spaces and the peer id kept at the end of
  // each address.
  EXPECT_EQ(payloadOf(link), std::string(R"({"id":")") + kPeerA +
                                 R"(","name":"Anna's Mac","addrs":[")" + addrs[0] + R"(",")" +
                                 addrs[1] + R"("]})");
  // An empty name drops its key, but an empty address list is still written as [].
  EXPECT_EQ(payloadOf(encodeDirectLink(kPeerA, "", {})),
            std::string(R"({"id":")") + kPeerA + R"(","addrs":[]})");

  const auto parsed = parseDirectLink("  \n" + link + "\t ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->peer.toBase58(), kPeerA);
  EXPECT_EQ(parsed->name, "Anna's Mac");
  // Only the last peer id is taken off. The circuit keeps its relay's id, without which it could
  // not be dialled.
  EXPECT_EQ(texts(parsed->addrs),
            (std::vector<std::string>{
                "/ip4/93.184.216.34/udp/4001/quic-v1",
                "/ip4/93.184.216.200/tcp/4001/p2p/" + std::string(kPeerB) + "/p2p-circuit"}));

  // A link wrapped over two lines by a mail or chat client still reads.
  std::string wrapped = link;
  // Position 30 lies inside the payload, so trimming the ends of the text would not be enough to
  // remove this break.
  wrapped.insert(30, "\r\n");
  ASSERT_TRUE(parseDirectLink(wrapped).has_value());

  // A name that is not UTF-8 must not stop the link from being made.
  const std::string odd = encodeDirectLink(kPeerA, "Mac \xff", addrs);
  const auto oddParsed = parseDirectLink(odd);
  ASSERT_TRUE(oddParsed.has_value());
  // The lone 0xff byte comes back as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(oddParsed->name, "Mac \xEF\xBF\xBD");
}

TEST(DirectLink, LinkNamingSeveralDevicesTakesTheFirst) {
  const std::string json =
      std::string(R"({"addrs":["garbage",")") + withPeer("/ip4/93.184.216.1/tcp/1") + R"(",")" +
      withPeer("/ip4/93.184.216.2/tcp/1", kPeerB) + R"(",")" + withPeer("/ip4/93.184.216.3/tcp/1") +
      R"(",")" + withPeer("/ip4/93.184.216.1/tcp/1") + R"("],"id":"ignored","x":1})";
  const auto parsed = parseDirectLink(linkOf(json));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->peer.toBase58(), kPeerA);
  EXPECT_EQ(texts(parsed->addrs),
            (std::vector<std::string>{"/ip4/93.184.216.1/tcp/1", "/ip4/93.184.216.3/tcp/1"}));
  EXPECT_EQ(parsed->name, "");
}

TEST(DirectLink, PlainAddresses) {
  // A private address is accepted when pasted, although reachableAddrs would not offer it.
  const auto parsed = parseDirectLink(withPeer("/ip4/192.168.1.5/tcp/4001"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->peer.toBase58(), kPeerA);
  EXPECT_EQ(texts(parsed->addrs), std::vector<std::string>{"/ip4/192.168.1.5/tcp/4001"});
  EXPECT_EQ(parsed->name, "");

  // A bare id is accepted here with no addresses, but the same text as the only entry inside a
  // link is refused below.
  const auto bare = parseDirectLink(std::string("/p2p/") + kPeerB);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->peer.toBase58(), kPeerB);
  EXPECT_TRUE(bare->addrs.empty());
}

// An address that parses but lacks a peer id spoils the whole link, even beside a good one, while
// text that does not parse is merely skipped. A missing "addrs" key counts as having no address;
// one of the wrong type makes the link malformed.
TEST(DirectLink, Refusals) {
  const std::vector<std::string> one{withPeer("/ip4/93.184.216.1/tcp/1")};
  // This link is valid as it stands, so the one character added in the two base64 cases is what
  // gets them refused.
  const std::string good = encodeDirectLink(kPeerA, "", one);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", "paste the other device's direct link first"},
      {"only white space", " \n\t ", "paste the other device's direct link first"},
      {"broken base64 tail", good + "!", "that direct link is malformed"},
      {"padded base64", good + "=", "that direct link is malformed"},
      {"not JSON", linkOf("hello"), "that direct link is malformed"},
      {"not an object", linkOf("[1,2]"), "that direct link is malformed"},
      {"addrs of the wrong type", linkOf(R"({"addrs":"x"})"), "that direct link is malformed"},
      {"address without peer ID",
       linkOf(std::string(R"({"addrs":[")") + withPeer("/ip4/93.184.216.1/tcp/1") +
              R"(","/ip4/93.184.216.2/tcp/1"]})"),
       "that direct link has no usable address"},
      {"no parsable address", linkOf(R"({"id":"x","addrs":["garbage"]})"),
       "that direct link has no usable address"},
      {"no addresses", linkOf("{}"), "that direct link has no usable address"},
      {"only a bare peer ID", linkOf(std::string(R"({"addrs":["/p2p/)") + kPeerA + R"("]})"),
       "that direct link has no usable address"},
      {"just the prefix", "ovp1:", "that direct link is malformed"},
      {"neither link nor address", "hello there", "that's not a valid direct link or address"},
      {"address without peer ID", "/ip4/93.184.216.1/tcp/4001",
       "that address is missing the device id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseDirectLink(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.want);
    EXPECT_EQ(parsed.error().kind(), p2p::ErrorKind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace core
