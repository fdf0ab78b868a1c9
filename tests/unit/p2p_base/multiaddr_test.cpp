#include "p2p/base/multiaddr.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "p2p/base/encoding.hpp"

namespace p2p {
namespace {

// Ed25519 key from the seed 31 zero bytes then 01, in its two text forms.
constexpr std::string_view kPeer = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
constexpr std::string_view kPeerCid =
    "bafzaajaiaejcatfvvp3k26p36wv3zsx4yju5qxgsmupnjoefwwdj6ja25xyklorj";
// go-multiaddr's test peers: a sha2-256 ID and an inlined Ed25519 key.
constexpr std::string_view kHashedPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
constexpr std::string_view kOtherPeer = "12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV";
// A sha2-256 certificate hash in base64url, as go-multiaddr's tests write it.
constexpr std::string_view kCerthash = "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";

Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error().message());
  return m.value_or(Multiaddr());
}

std::string str(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

// Vectors from go-multiaddr's tests and the multiformats multiaddr test feature, plus
// hand-encoded ones for the newer transports (codes and sizes from protocols.csv).
TEST(Multiaddr, TextAndBinaryFormsMatchPublishedVectors) {
  struct Case {
    std::string text, hex;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
      {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "047f000001910204d2047f0000010610e1"},
      {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip6zone/eth0/ip6/::1", "2a04657468302900000000000000000000000000000001"},
      {"/ip6/2001:db8::1/tcp/80", "29" "20010db8000000000000000000000001" "060050"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      // go-multiaddr's "7*000…" bytes: dns6, length 42, forty-two '0' characters.
      {"/dns6/" + std::string(42, '0'), "372a" + hexEncode(asBytes(std::string(42, '0')))},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport/certhash/" + std::string(kCerthash),
       "040102030491020fa1cd03d103d203221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a39"
       "60714caef0c4f2"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", "040102030491020001" "9802"},
      {str("/p2p/", kPeer),
       "a50326" "0024080112204cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29"},
      {str("/p2p/", kHashedPeer, "/p2p-circuit/webrtc"),
       "a50322" "1220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b" "a202" "9902"},
      {"/ip4/0.0.0.0/tcp/0/tls/sni/a.b/noise/ws", "0400000000060000c003c10303612e62c603dd03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes bytes = hexDecode(c.hex).value();
    auto parsed = Multiaddr::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(hexEncode(parsed->bytes()), c.hex);
    auto decoded = Multiaddr::fromBytes(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->toString(), c.text);
    EXPECT_EQ(*decoded, *parsed);
  }
}

TEST(Multiaddr, TextIsPrintedCanonically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // go-multiaddr accepts trailing slashes and prints none.
      {"/ip4/127.0.0.1/tcp/1234/", "/ip4/127.0.0.1/tcp/1234"},
      {"/ip4/127.0.0.1/tcp/1234//", "/ip4/127.0.0.1/tcp/1234"},
      {str("/ipfs/", kHashedPeer), str("/p2p/", kHashedPeer)},
      {str("/ip4/1.2.3.4/ipfs/", kPeer, "/tcp/1"), str("/ip4/1.2.3.4/p2p/", kPeer, "/tcp/1")},
      // CIDv1 peer IDs print as base58btc (pairs from go-multiaddr's valid list).
      {str("/p2p/", kPeerCid), str("/p2p/", kPeer)},
      {"/p2p/bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm",
       str("/p2p/", kHashedPeer)},
      {"/p2p/bafzaajaiaejcalj543iwv2d7pkjt7ykvefrkfu7qjfi6sduakhso4lay6abn2d5u",
       str("/p2p/", kOtherPeer)},
      {"/ip6/2001:DB8:0:0:0:0:0:1", "/ip6/2001:db8::1"},
      {"/ip6/0:0:0:0:0:0:0:0/udp/01", "/ip6/::/udp/1"},
      {"/ip6/::FFFF:7f00:1/tcp/111", "/ip6/::ffff:127.0.0.1/tcp/111"},
      {"/tcp/0080", "/tcp/80"},
      // Certificate hashes in any accepted multibase print as base64url.
      {"/certhash/zQmbWTwYGcmdyK9CYfNBcfs9nhZs17a6FQ4Y8oea278xx41", str("/certhash/", kCerthash)},
      {"/certhash/m1QEQOFj2IjCsPJFfMAxmQxLGPw", "/certhash/u1QEQOFj2IjCsPJFfMAxmQxLGPw"},
      {"/certhash/b2uaraocy6yrdblb4sfptaddgimjmmpy", "/certhash/u1QEQOFj2IjCsPJFfMAxmQxLGPw"},
      {"/certhash/f1220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2",
       str("/certhash/", kCerthash)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Multiaddr m = ma(c.in);
    EXPECT_EQ(m.toString(), c.want);
    EXPECT_EQ(ma(c.want), m);
  }

  // Addresses already canonical come back unchanged (mostly go-multiaddr's valid list).
  const std::string same[] = {
      "/ip4/1.2.3.4",
      "/ip4/0.0.0.0",
      "/ip4/192.0.2.0/ipcidr/24",
      "/ip6/2001:db8::/ipcidr/32",
      "/ip6/::1",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21/udp/1234/quic",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21/udp/1234/quic-v1",
      "/ip6zone/x%y/ip6/::",
      "/ip6zone/x/ip6/fe80::1/udp/1234/quic-v1",
      "/ip6/::ffff:127.0.0.1/tcp/111",
      "/ip6/64:ff9b::102:304/tcp/1",
      "/udp/0",
      "/udp/65535",
      "/udp/1234/sctp/1234",
      "/udp/1234/udt",
      "/udp/1234/utp",
      "/dccp/5",
      "/tcp/1234/tls/http",
      "/tcp/1234/https",
      "/ip4/127.0.0.1/tcp/127/tls/ws",
      "/ip4/127.0.0.1/tcp/127/noise",
      "/ip4/127.0.0.1/tcp/127/wss",
      "/ip4/127.0.0.1/tcp/127/webrtc",
      "/ip4/127.0.0.1/tcp/9090/http/p2p-webrtc-direct",
      "/ip4/127.0.0.1/tcp/443/tls/sni/example.com/http",
      "/dnsaddr/bootstrap.libp2p.io",
      "/dns/b\xc3\xbc" "cher.example/tcp/1",
      "/dns6/example.com/udp/443/quic-v1",
      str("/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/", kCerthash,
          "/certhash/u1QEQOFj2IjCsPJFfMAxmQxLGPw"),
      str("/ip4/127.0.0.1/udp/9090/webrtc-direct/certhash/", kCerthash, "/p2p/") + str(kPeer),
      str("/p2p/", kHashedPeer, "/tcp/1234"),
      str("/ip4/1.2.3.4/tcp/4001/p2p/", kHashedPeer, "/p2p-circuit/p2p/") + str(kPeer),
  };
  for (const auto& s : same) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ma(s).toString(), s);
  }
  EXPECT_NE(ma("/ip4/127.0.0.1/udp/1234"), ma("/ip4/127.0.0.1/tcp/1234"));
}

TEST(Multiaddr, RejectsInvalidText) {
  const std::string cases[] = {
      "",
      "/",
      "//",
      "ip4/1.2.3.4",
      " /ip4/1.2.3.4",
      "//ip4/1.2.3.4",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4",
      "/ip4/",
      "/ip4/::1",
      "/ip4/fdpsofodsajfdoisa",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/01.2.3.4",
      "/ip4/256.1.1.1",
      "/ip4/1.2.3.4 ",
      "/ip4/::/ipcidr/256",
      "/ip6",
      "/ip6/1.2.3.4",
      "/ip6/::1::",
      "/ip6/1:2:3:4:5:6:7:8:9",
      "/ip6/1:2:3:4:5:6:7::8",
      "/ip6/1:2:3:4:5:6:7",
      "/ip6/:1::",
      "/ip6/1::2:",
      "/ip6/12345::",
      "/ip6/::1.2.3.4.5",
      "/ip6/1:2:3:4:5:6:7:1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/ip6/[::1]",
      "/ip6/::/ipcidr/1026",
      "/ip6zone",
      "/ip6zone/",
      "/ip6zone//ip6/fe80::1",
      "/ip6zone/a\tb/ip6/fe80::1",
      "/udp",
      "/tcp",
      "/sctp",
      "/udp/65536",
      "/tcp/65536",
      "/tcp/99999999999999999999",
      "/tcp/-1",
      "/tcp/+80",
      "/tcp/ 80",
      "/tcp/0x50",
      "/tcp/80a",
      "/quic/65536",
      "/quic-v1/65536",
      "/ip4/127.0.0.1/quic/1234",
      "/ip4/127.0.0.1/udp/jfodsajfidosajfoidsa",
      "/ip4/127.0.0.1/tcp",
      "/ip4/127.0.0.1/p2p",
      "/ip4/127.0.0.1/p2p/tcp",
      "/ip4/127.0.0.1/ipfs",
      "/ip4/127.0.0.1/ipfs/tcp",
      "/ip4/1.2.3.4/tcp/80/unix/a",
      "/ip4/127.0.0.1/tcp/9090/http/p2p-webcrt-direct",
      "/IP4/1.2.3.4",
      // sha2-256 multihash with a digest longer than 32 bytes (go-multiaddr).
      "/p2p/QmxoHT6iViN5xAjoz1VZ553cL31U9F94ht3QvWR1FrEbZY",
      "/p2p/?unknownmultibase",
      str("/p2p/", kPeer.substr(0, kPeer.size() - 1)),
      "/p2p/" + std::string(5000, 'Q'),
      "/dns",
      "/dns4//tcp/1",
      "/dns/a\x01" "b",
      "/dns/a\x7f" "b",
      "/dns/\xff",
      "/dns/\xc0\xaf",      // overlong '/'
      "/dns/\xed\xa0\x80",  // a UTF-16 surrogate
      "/sni",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash",
      // One character short of a valid certhash (go-multiaddr).
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/b2uaraocy6yrdblb4sfptaddgimjmmp",
      "/certhash/u",
      "/certhash/uAQ",  // a lone code byte, no length
      "/certhash/xAAAA",
      "/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g=",
      "/certhash/u" + std::string(600, 'A'),
      "/unknown/1",
      "/ip4/1.2.3.4/" + std::string(100, 'x'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto m = Multiaddr::parse(c);
    ASSERT_FALSE(m.has_value()) << m->toString();
    EXPECT_EQ(m.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(Multiaddr, RejectsInvalidBytes) {
  struct Case {
    std::string_view name, hex;
  } cases[] = {
      {"empty", ""},
      {"truncated ip4", "047f0000"},
      {"code only", "04"},
      {"truncated port", "047f0000010610"},
      {"trailing code byte", "047f00000106"},
      {"truncated code varint", "91"},
      {"non-minimal code varint", "8400"},
      {"overlong code varint", "ffffffffffffffffff01"},
      {"unknown code", "9001"},
      {"unknown code after valid", "047f000001" "07"},
      {"code beyond 32 bits", "8480808010"},
      {"length past the end", "3505616263"},
      {"huge length", "35ffffffffffffffff7f" "61"},
      {"truncated length varint", "35"},
      {"empty dns", "3500"},
      {"dns with slash", "3503612f62"},
      {"dns not utf-8", "3502c328"},
      {"empty zone", "2a00" "2900000000000000000000000000000001"},
      {"zone with slash", "2a01" "2f"},
      // sha2-256 multihash whose length byte disagrees with the digest (go-multiaddr).
      {"bad peer multihash",
       "a503221221c05877cbae039d70a5e600ea02c6f9f2942439285c9e344e26f8d280c850fad6"},
      {"peer multihash with unsupported hash", "a50304" "d5010100"},
      {"empty p2p", "a50300"},
      {"certhash not a multihash", "d20302" "1205"},
      {"certhash with trailing byte", "d20304" "12010000"},
      {"empty certhash", "d20300"},
      {"sni with control char", "c10302" "610a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Multiaddr::fromBytes(hexDecode(c.hex).value());
    ASSERT_FALSE(m.has_value()) << m->toString();
    EXPECT_EQ(m.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(Multiaddr, EmptyAddress) {
  const Multiaddr empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.toString(), "");
  EXPECT_TRUE(empty.components().empty());
  EXPECT_FALSE(empty.firstIp().has_value());
  EXPECT_FALSE(empty.peerId().has_value());
  EXPECT_EQ(empty.encapsulate(ma("/tcp/1")), ma("/tcp/1"));
  EXPECT_EQ(ma("/tcp/1").encapsulate(empty), ma("/tcp/1"));
  EXPECT_EQ(Multiaddr::fromComponents({}), empty);
  EXPECT_EQ(empty.splitAtCircuit(), std::pair(empty, empty));
}

TEST(Multiaddr, ComponentsRebuildTheAddress) {
  const Multiaddr m = ma(str("/ip6zone/eth0/ip6/fe80::1/udp/4001/quic-v1/webtransport/certhash/",
                             kCerthash, "/p2p/") + str(kPeer));
  const auto comps = m.components();
  struct Want {
    uint32_t code;
    std::string_view name;
    std::string value;
  } want[] = {
      {proto::kIp6zone, "ip6zone", "eth0"},
      {proto::kIp6, "ip6", "fe80::1"},
      {proto::kUdp, "udp", "4001"},
      {proto::kQuicV1, "quic-v1", ""},
      {proto::kWebtransport, "webtransport", ""},
      {proto::kCerthash, "certhash", std::string(kCerthash)},
      {proto::kP2p, "p2p", std::string(kPeer)},
  };
  ASSERT_EQ(comps.size(), std::size(want));
  for (size_t i = 0; i < comps.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(comps[i].code, want[i].code);
    EXPECT_EQ(comps[i].name, want[i].name);
    EXPECT_EQ(comps[i].valueText(), want[i].value);
  }
  EXPECT_EQ(comps[2].value, (Bytes{0x0f, 0xa1}));
  EXPECT_EQ(Multiaddr::fromComponents(comps), m);

  // Hand-built components are checked like parsed ones.
  const Multiaddr::Component bad[] = {
      {proto::kTcp, "tcp", Bytes{1}},
      {proto::kIp4, "ip4", Bytes(16)},
      {proto::kDns, "dns", {}},
      {proto::kDns, "dns", toBytes("a/b")},
      {proto::kP2p, "p2p", Bytes{1, 2, 3}},
      {9999, "nope", {}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Multiaddr::fromComponents({c}), std::invalid_argument);
    EXPECT_FALSE(c.valueText().empty() && !c.value.empty());  // printable without a crash
  }
}

TEST(Multiaddr, ValueOfAndHas) {
  const Multiaddr m = ma("/dns4/example.com/tcp/443/tls/sni/example.org/ws/tcp/80");
  EXPECT_EQ(m.valueOf(proto::kTcp), "443");  // the first one
  EXPECT_EQ(m.valueOf(proto::kSni), "example.org");
  EXPECT_EQ(m.valueOf(proto::kTls), "");
  EXPECT_TRUE(m.has(proto::kWs));
  EXPECT_FALSE(m.has(proto::kWss));
  EXPECT_FALSE(m.valueOf(proto::kUdp).has_value());
  EXPECT_FALSE(m.isCircuit());
  EXPECT_TRUE(ma(str("/p2p/", kPeer, "/p2p-circuit")).isCircuit());
}

TEST(Multiaddr, FirstIp) {
  struct Case {
    std::string addr;
    std::optional<std::string> want;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1", "1.2.3.4"},
      {"/ip6/::1/udp/1/quic-v1", "::1"},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", "fe80::1"},
      {"/ip6zone/a/ip6zone/b/ip6/fe80::2", "fe80::2"},
      {"/dns4/example.com/tcp/1", std::nullopt},
      {"/tcp/1/ip4/1.2.3.4", std::nullopt},
      {str("/p2p/", kPeer, "/p2p-circuit"), std::nullopt},
      {"/ip6zone/eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto ip = ma(c.addr).firstIp();
    ASSERT_EQ(ip.has_value(), c.want.has_value());
    if (ip) {
      EXPECT_EQ(ip->toString(), *c.want);
      EXPECT_EQ(ip->v6, c.want->find(':') != std::string::npos);
    }
  }
}

class PeerAddrTest : public ::testing::Test {
 protected:
  const PeerId peer_ = PeerId::parse(kPeer).value();
  const PeerId relay_ = PeerId::parse(kHashedPeer).value();
  const Multiaddr direct_ = ma("/ip4/1.2.3.4/tcp/4001");
  const Multiaddr relayAddr_ = ma(str("/ip4/5.6.7.8/udp/4001/quic-v1/p2p/", kHashedPeer));
  const Multiaddr circuit_ = relayAddr_.encapsulate(ma(str("/p2p-circuit/p2p/", kPeer)));
};

TEST_F(PeerAddrTest, PeerIdIsTheTrailingP2pComponent) {
  EXPECT_EQ(circuit_.toString(),
            str("/ip4/5.6.7.8/udp/4001/quic-v1/p2p/", kHashedPeer, "/p2p-circuit/p2p/") +
                str(kPeer));
  EXPECT_EQ(circuit_.peerId(), peer_);
  EXPECT_EQ(relayAddr_.peerId(), relay_);
  EXPECT_FALSE(direct_.peerId().has_value());
  // A p2p component that is not last does not name the address's peer.
  EXPECT_FALSE(relayAddr_.encapsulate(ma("/p2p-circuit")).peerId().has_value());

  EXPECT_EQ(circuit_.withoutPeerId(), relayAddr_.encapsulate(ma("/p2p-circuit")));
  EXPECT_EQ(relayAddr_.withoutPeerId(), ma("/ip4/5.6.7.8/udp/4001/quic-v1"));
  EXPECT_EQ(direct_.withoutPeerId(), direct_);
  EXPECT_TRUE(ma(str("/p2p/", kPeer)).withoutPeerId().empty());
}

TEST_F(PeerAddrTest, WithPeerIdAppendsOnce) {
  const Multiaddr withPeer = direct_.withPeerId(peer_);
  EXPECT_EQ(withPeer.toString(), str("/ip4/1.2.3.4/tcp/4001/p2p/", kPeer));
  EXPECT_EQ(withPeer.withPeerId(peer_), withPeer);
  EXPECT_EQ(relayAddr_.encapsulate(ma("/p2p-circuit")).withPeerId(peer_), circuit_);
  EXPECT_EQ(direct_.withPeerId(PeerId()), direct_);
  EXPECT_EQ(Multiaddr().withPeerId(peer_), ma(str("/p2p/", kPeer)));
}

TEST_F(PeerAddrTest, SplitAtCircuit) {
  const auto [relay, rest] = circuit_.splitAtCircuit();
  EXPECT_EQ(relay, relayAddr_);
  EXPECT_EQ(rest, ma(str("/p2p-circuit/p2p/", kPeer)));
  EXPECT_EQ(relay.encapsulate(rest), circuit_);

  EXPECT_EQ(direct_.splitAtCircuit(), std::pair(direct_, Multiaddr()));
  const auto [none, whole] = ma("/p2p-circuit").splitAtCircuit();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(whole, ma("/p2p-circuit"));
}

// RFC 5952 sections 4 and 5, and the IPv4-mapped form go-multiaddr prints.
TEST(IpAddress, TextIsRfc5952) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:DB8::AbCd", "2001:db8::abcd"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
      {"fe80:0:0:1:0:0:0:0", "fe80:0:0:1::"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto ip = IpAddress::parse(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->toString(), c.want);
    EXPECT_EQ(IpAddress::parse(c.want), ip);
  }
  for (std::string_view bad : {"", "1.2.3", "1.2.3.04", "1.2.3.4.", "::1%lo", "::g", ":::",
                               "1:2:3:4:5:6:7:8:9", "[::1]", " ::1", "1.2.3.-4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IpAddress::parse(bad).has_value());
  }
}

TEST(IpAddress, Classification) {
  struct Case {
    std::string_view ip;
    bool loopback, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false},       {"127.255.0.9", true, false},
      {"128.0.0.1", false, false},      {"0.0.0.0", false, true},
      {"0.0.0.1", false, false},        {"::1", true, false},
      {"::", false, true},              {"::2", false, false},
      {"1::1", false, false},           {"::ffff:127.0.0.1", true, false},
      {"::ffff:0.0.0.0", false, true},  {"::127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = IpAddress::parse(c.ip).value();
    EXPECT_EQ(ip.isLoopback(), c.loopback);
    EXPECT_EQ(ip.isUnspecified(), c.unspecified);
  }
}

TEST(IpAddress, InPrefix) {
  struct Case {
    std::string_view ip, cidr;
    bool want;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"100.64.0.1", "100.64.0.0/10", true},
      {"100.128.0.1", "100.64.0.0/10", false},
      {"172.31.255.255", "172.16.0.0/12", true},
      {"172.32.0.0", "172.16.0.0/12", false},
      {"255.255.255.255", "255.255.255.255/32", true},
      {"255.255.255.254", "255.255.255.255/32", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"10.9.9.9", "10.1.2.3/8", true},  // host bits in the prefix are ignored
      {"fe80::1", "fe80::/10", true},
      {"febf::1", "fe80::/10", true},
      {"fec0::1", "fe80::/10", false},
      {"fd00::1", "fc00::/7", true},
      {"::1", "::1/128", true},
      {"::2", "::1/128", false},
      {"64:ff9b::102:304", "64:ff9b::/96", true},
      {"2001:db8::1", "2000::/3", true},
      {"::ffff:10.0.0.1", "10.0.0.0/8", true},  // IPv4-mapped counts as IPv4
      {"10.0.0.1", "::ffff:0:0/96", false},     // plain IPv4 is never in an IPv6 prefix
      {"10.0.0.1", "::/0", false},
      {"::1", "0.0.0.0/0", false},
      {"10.0.0.1", "10.0.0.0/33", false},
      {"10.0.0.1", "10.0.0.0", false},
      {"10.0.0.1", "10.0.0.0/", false},
      {"10.0.0.1", "10.0.0.0/08", false},
      {"10.0.0.1", "10.0.0.0/+8", false},
      {"::1", "::/129", false},
      {"10.0.0.1", "garbage/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " in " + std::string(c.cidr));
    EXPECT_EQ(IpAddress::parse(c.ip).value().inPrefix(c.cidr), c.want);
  }
}

}  // namespace
}  // namespace p2p
