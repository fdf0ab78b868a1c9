// The AutoNAT v1 message, the confidence rule and the dial-back server's address filter:
// bytes as other implementations write them, what a hostile peer may send, and the rules'
// boundaries.
#include "p2p/autonat/autonat_msg.hpp"

#include <gtest/gtest.h>

#include "p2p/autonat/server.hpp"
#include "p2p/autonat/verdict.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::autonat {
namespace {

using testsupport::peerFromSeedByte;

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

const std::string kId =
    "0024080112204cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29";

TEST(AutonatMsg, EncodesAsTheProtobufOfTheSpec) {
  auto id = PeerId::fromBytes(hex(kId));
  ASSERT_TRUE(id);
  Message dial;
  dial.dial = Dial{*id, {ma("/ip4/1.2.3.4/tcp/4001")}};
  // type DIAL (0) written out, dial{peer{id, addrs}}.
  EXPECT_EQ(toHex(encode(dial)),
            "0800"
            "1234"
            "0a32"
            "0a26" +
                kId +
                "1208"
                "0401020304"
                "060fa1");
  Message ok;
  ok.response = DialResponse{ResponseStatus::kOk, "", ma("/ip4/1.2.3.4/tcp/4001")};
  EXPECT_EQ(toHex(encode(ok)),
            "0801"
            "1a0c"
            "0800"
            "1a08"
            "0401020304"
            "060fa1");
  auto back = decode(encode(dial));
  ASSERT_TRUE(back && back->dial);
  EXPECT_EQ(back->dial->peer, *id);
  EXPECT_EQ(back->dial->addrs, dial.dial->addrs);
}

TEST(AutonatMsg, HostileMessages) {
  struct Case {
    const char* what;
    std::string body;  // hex
    bool ok;
  };
  const Case cases[] = {
      {"empty body (a DIAL without a dial)", "", false},
      {"DIAL without dial", "0800", false},
      {"DIAL without peer", "08001200", false},
      {"peer without id", "080012020a00", false},
      {"garbage peer id", "080012060a040a020102", false},
      {"truncated", "0800122a", false},
      {"unknown type", "0805", false},
      {"negative type", "08ffffffffffffffffff01", false},
      {"response without dialResponse", "0801", false},
      {"response without status", "08011a00", false},
      {"response with unknown status", "08011a020807", false},
      {"type left out (proto3 DIAL)", "122a0a280a26" + kId, true},
      {"bad addresses are dropped", "0800122e0a2c0a26" + kId + "1202ffff", true},
      {"response E_DIAL_ERROR", "08011a020864", true},
      {"response with a bad addr", "08011a0608001a02ffff", true},
      {"unknown fields are skipped", "08011a02086480010a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode(hex(c.body));
    EXPECT_EQ(m.has_value(), c.ok);
    if (!m) {
      EXPECT_TRUE(m.error().is(ErrorKind::kProtocol));
    }
  }
  auto bad = decode(hex("0800122e0a2c0a26" + kId + "1202ffff"));
  EXPECT_TRUE(bad->dial->addrs.empty());
  auto noAddr = decode(hex("08011a0608001a02ffff"));
  EXPECT_FALSE(noAddr->response->addr);
}

TEST(AutonatMsg, OversizedPartsAreCut) {
  Message m;
  m.dial = Dial{peerFromSeedByte(1), {}};
  for (int i = 0; i < 100; ++i)
    m.dial->addrs.push_back(ma("/ip4/1.2.3.4/tcp/" + std::to_string(1000 + i)));
  EXPECT_EQ(decode(encode(m))->dial->addrs.size(), kMaxAddrs);
  Message r;
  r.response = DialResponse{ResponseStatus::kDialRefused, std::string(5000, 'x'), std::nullopt};
  EXPECT_EQ(decode(encode(r))->response->text.size(), kMaxStatusText);
}

TEST(AutonatVerdict, NeedsAgreeingDistinctServers) {
  const PeerId a = peerFromSeedByte(1), b = peerFromSeedByte(2), c = peerFromSeedByte(3);
  struct Step {
    const PeerId* server;
    bool reachable;
    Reachability after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const auto U = Reachability::kUnknown, Pub = Reachability::kPublic, Pri = Reachability::kPrivate;
  const Case cases[] = {
      {"three agree", {{&a, true, U}, {&b, true, U}, {&c, true, Pub}}},
      {"one server repeating moves nothing", {{&a, false, U}, {&a, false, U}, {&a, false, U}}},
      {"a dissenter holds the verdict",
       {{&a, true, U},
        {&b, true, U},
        {&c, true, Pub},
        {&a, false, Pub},
        {&b, false, Pub},
        {&c, false, Pri}}},
      {"a server's newer answer replaces its older one",
       {{&a, true, U}, {&b, false, U}, {&b, true, U}, {&c, true, Pub}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Verdict v(3);
    for (const auto& s : cs.steps) {
      (void)v.record(*s.server, s.reachable);
      EXPECT_EQ(v.current(), s.after);
    }
  }
}

TEST(AutonatServer, DialsOnlyTheRequestersOwnIp) {
  const IpAddress observed = *IpAddress::parse("8.8.4.4");
  const std::vector<Multiaddr> asked = {
      ma("/ip4/8.8.8.8/tcp/1"),              // a third party
      ma("/ip4/8.8.4.4/tcp/2"),              // the requester
      ma("/ip4/8.8.4.4/tcp/2"),              // twice
      ma("/ip4/8.8.4.4/tcp/3/p2p-circuit"),  // a circuit
      ma("/ip6/::ffff:8.8.4.4/tcp/4"),       // the same IPv4, mapped
      ma("/dns4/example.com/tcp/5"),         // a name
      ma("/ip4/8.8.4.4/tcp/6"),
  };
  auto out = Server::dialableAddrs(asked, observed, false, 4);
  EXPECT_EQ(out, (std::vector<Multiaddr>{ma("/ip4/8.8.4.4/tcp/2"), ma("/ip4/8.8.4.4/tcp/6")}));
  EXPECT_EQ(Server::dialableAddrs(asked, observed, false, 1).size(), 1u);

  const IpAddress lan = *IpAddress::parse("192.168.1.5");
  const std::vector<Multiaddr> lanAsked = {ma("/ip4/192.168.1.5/tcp/7")};
  EXPECT_TRUE(Server::dialableAddrs(lanAsked, lan, false, 4).empty());
  EXPECT_EQ(Server::dialableAddrs(lanAsked, lan, true, 4).size(), 1u);
}

TEST(AutonatServer, PublicIpRanges) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  const Case cases[] = {{"8.8.8.8", true},      {"10.1.2.3", false},
                        {"172.31.0.1", false},  {"172.32.0.1", true},
                        {"100.64.0.1", false},  {"127.0.0.1", false},
                        {"169.254.1.1", false}, {"203.0.113.9", false},
                        {"224.0.0.251", false}, {"2001:4860::8888", true},
                        {"fd00::1", false},     {"fe80::1", false},
                        {"::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(Server::isPublicIp(*IpAddress::parse(c.ip)), c.isPublic);
  }
}

}  // namespace
}  // namespace p2p::autonat
