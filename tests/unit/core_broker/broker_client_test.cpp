// The broker client's requests and its reading of answers, against canned loopback servers;
// the broker server's bounds.
#include "core/connectivity/broker_client.hpp"

#include <gtest/gtest.h>

#include "core/connectivity/broker_http.hpp"
#include "core/connectivity/broker_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/unit/core_broker/canned_server.hpp"

namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::CannedServer;

// The prefix and 26 characters; a much shorter key is turned down by the server test below.
const std::string kKey = "ovpylon1-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kPeer = testsupport::peerFromSeedByte(1).toBase58();
// Has to stay below kPeer: globals in one file are initialised from top to bottom, and this one is
// built from it.
const std::string kEntry =
    R"({"peer":")" + kPeer + R"(","addrs":["/ip4/5.6.7.8/tcp/1/p2p/)" + kPeer + R"("]})";

TEST(BrokerClient, ReadsCountAsAnswersOnlyForA2xxWithAnAnswerBody) {
  const std::string good = R"({"peers":[)" + kEntry + R"(],"relays":"r1,r2"})";
  struct Case {
    const char* name;
    std::string response;
    bool answered;
  };
  // Any 2xx status will do, but the status alone is not enough and neither is the body: the 404
  // carries the same valid JSON as the 200. In the cut short case the header promises 100 bytes
  // and the connection delivers 8, which must not pass for an answer.
  const Case cases[] = {
      {"200", CannedServer::reply(200, good), true},
      {"201", CannedServer::reply(201, good), true},
      {"404 with a valid body", CannedServer::reply(404, good), false},
      {"500", CannedServer::reply(500, "{}"), false},
      {"wrong types", CannedServer::reply(200, R"({"peers":{"a":1}})"), false},
      {"oversize", CannedServer::reply(200, std::string(core::kMaxAnswerBytes + 10, ' ')), false},
      {"not http", "SSH-2.0-hello\r\n", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"peers\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(c.response);
    const auto read = core::fetchRendezvous(Context::background(), srv.url(), kKey);
    EXPECT_EQ(read.answered, c.answered) << read.failure;
    if (c.answered) {
      ASSERT_EQ(read.entries.size(), 1u);
      EXPECT_EQ(read.relays, "r1,r2");
    }
    // Exactly one request in the failing cases too: a read is not retried.
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].starts_with("GET /api/pylon/rendezvous?key=" + kKey + " HTTP/1.1\r\n"));
  }
}

TEST(BrokerClient, PostSendsTheEntryAsJson) {
  // A 204, which carries no content, is enough for a post to succeed, while a read needs an answer
  // body.
  CannedServer srv(CannedServer::reply(204, ""));
  core::rvEntry e{.peer = kPeer, .addrs = {"/ip4/5.6.7.8/tcp/1/p2p/" + kPeer}};
  ASSERT_TRUE(core::postRendezvous(Context::background(), srv.url(), kKey, e));
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /api/pylon/rendezvous?key=" + kKey + " HTTP/1.1\r\n"));
  EXPECT_NE(reqs[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The entry has to be the last thing after the blank line that ends the headers, with nothing
  // following it.
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\n" + core::encodeEntry(e)));
}

TEST(BrokerClient, ASlowBrokerIsCutOffByTheTimeoutOrTheContext) {
  // The server takes the connection but stalls, so only the client's own limits can end the
  // exchange.
  CannedServer srv("", /*stall=*/true);
  core::brokerRequest req{
      .url = core::rendezvousURL(srv.url(), kKey), .timeout = 300ms, .maxBody = 100};
  auto t0 = std::chrono::steady_clock::now();
  auto r = core::brokerExchange(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(p2p::ErrorKind::kTimeout));
  // Ten times the 300ms timeout, to leave room for a slow machine and still catch a client that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Here the limit comes from the context: its 200ms must end the read even though no timeout is
  // passed to fetchRendezvous().
  auto [ctx, cancel] = Context::background().withTimeout(200ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(core::fetchRendezvous(ctx, srv.url(), kKey).answered);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(BrokerClient, OnlyHttpsOrLoopbackHttp) {
  for (const char* ok : {"https://broker.example", "http://127.0.0.1:8080", "http://localhost:1",
                         "http://[::1]:2"}) {
    EXPECT_TRUE(core::checkBrokerAddress(ok)) << ok;
  }
  for (const char* bad : {"http://broker.example", "http://10.0.0.1", "ftp://127.0.0.1", "nope"}) {
    EXPECT_FALSE(core::checkBrokerAddress(bad)) << bad;
  }
}

TEST(BrokerClient, BaseAddressComesFromSettingThenEnvironment) {
  // The slash at the end is dropped, so that joining the path on doesn't produce a double one. A
  // base address passed in wins over the environment.
  testsupport::ScopedEnv env("PYLON_RENDEZVOUS_URL", "http://127.0.0.1:7/");
  EXPECT_EQ(core::rendezvousBase(""), "http://127.0.0.1:7");
  EXPECT_EQ(core::rendezvousBase("http://127.0.0.1:8"), "http://127.0.0.1:8");
  EXPECT_EQ(core::rendezvousURL("http://127.0.0.1:7", kKey),
            "http://127.0.0.1:7/api/pylon/rendezvous?key=" + kKey);
  testsupport::ScopedEnv empty("PYLON_RENDEZVOUS_URL", "");
  // Only the scheme of the built-in fallback is tested, not which address it is.
  EXPECT_TRUE(core::rendezvousBase("").starts_with("https://"));
}

TEST(BrokerServer, StoresServesAndBoundsEntries) {
  core::BrokerServer::Options o;
  o.relays = "/ip4/9.9.9.9/tcp/1/p2p/" + kPeer;
  // Port 0 lets the system pick a free one; baseURL() then gives the real address.
  auto srv = core::BrokerServer::start("127.0.0.1", 0, o);
  ASSERT_TRUE(srv);
  const std::string base = (*srv)->baseURL();
  const Context bg = Context::background();

  const std::string other = testsupport::peerFromSeedByte(2).toBase58();
  // The second address names another peer. After both posts only the tcp/3 address is left: tcp/1
  // went with the replaced entry, and tcp/2 was never this peer's to publish.
  core::rvEntry e{.peer = kPeer,
                  .addrs = {"/ip4/5.6.7.8/tcp/1/p2p/" + kPeer, "/ip4/5.6.7.8/tcp/2/p2p/" + other},
                  .os = "linux"};
  ASSERT_TRUE(core::postRendezvous(bg, base, kKey, e));
  e.addrs[0] = "/ip4/5.6.7.8/tcp/3/p2p/" + kPeer;  // the same peer again replaces its entry
  ASSERT_TRUE(core::postRendezvous(bg, base, kKey, e));
  auto read = core::fetchRendezvous(bg, base, kKey);
  ASSERT_TRUE(read.answered) << read.failure;
  EXPECT_EQ(read.relays, o.relays);
  ASSERT_EQ(read.entries.size(), 1u);
  // Only the addresses naming the poster are kept.
  EXPECT_EQ(read.entries[0].addrs, std::vector<std::string>{"/ip4/5.6.7.8/tcp/3/p2p/" + kPeer});

  // Sends a raw request past the client's own helpers, so malformed input reaches the server. A
  // failed exchange gives -1, which matches no HTTP status.
  const auto status = [&](bool post, const std::string& key, std::string body) {
    auto r = core::brokerExchange(bg, {.url = core::rendezvousURL(base, key),
                                       .post = post,
                                       .body = std::move(body),
                                       .maxBody = 1 << 16});
    return r ? r->status : -1L;
  };
  EXPECT_EQ(status(false, "ovpylon1-short", ""), 400);
  EXPECT_EQ(status(true, kKey, R"({"peer":"not-a-peer"})"), 400);
  EXPECT_EQ(status(true, kKey, "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]"), 400);
  // One byte over the limit. The body isn't valid JSON either, so 413 instead of 400 shows that
  // size is judged before content.
  EXPECT_EQ(status(true, kKey, std::string(core::kMaxEntryBytes + 1, ' ')), 413);
  // A well-formed key without entries is still a normal answer, not a 404.
  EXPECT_EQ(status(false, "ovpylon1-ZZZZZZZZZZZZZZZZZZZZZZZZZZ", ""), 200);

  // A key stuffed with big entries still gives an answer a client reads whole: the newest
  // entries that fit.
  const std::string stuffed = "ovpylon1-YYYYYYYYYYYYYYYYYYYYYYYYYY";
  // Sixteen peers with 32 addresses of over 200 bytes each come to more than 16 × 32 × 200 =
  // 102400 bytes, too much for one answer.
  for (uint8_t seed = 10; seed < 26; ++seed) {
    const std::string id = testsupport::peerFromSeedByte(seed).toBase58();
    core::rvEntry big{.peer = id};
    for (int i = 0; i < 32; ++i) {
      big.addrs.push_back("/dns4/" + std::string(200, 'a') + "/tcp/" + std::to_string(i + 1) +
                          "/p2p/" + id);
    }
    ASSERT_TRUE(core::postRendezvous(bg, base, stuffed, big));
  }
  read = core::fetchRendezvous(bg, base, stuffed);
  ASSERT_TRUE(read.answered) << read.failure;
  EXPECT_GT(read.entries.size(), 1u);
  // Fewer than 16 shows that entries were left out, and the last one being seed 25 shows that the
  // latest post was kept.
  EXPECT_LT(read.entries.size(), 16u);
  EXPECT_EQ(read.entries.back().peer, testsupport::peerFromSeedByte(25).toBase58());
}

TEST(BrokerStore, EntriesExpireAndKeysAreBounded) {
  // The store reads this variable through the lambda, so the test moves time on without sleeping.
  auto now = std::chrono::steady_clock::now();
  core::BrokerStore store({.ttl = std::chrono::seconds(10), .maxKeys = 2, .maxPeersPerKey = 2},
                          [&now] { return now; });
  const auto entry = [](uint8_t seed) {
    return core::rvEntry{.peer = testsupport::peerFromSeedByte(seed).toBase58()};
  };
  // The two bounds behave differently. A third peer under a full key pushes out the oldest,
  // leaving 2 and 3, while a third key in a full store is refused.
  ASSERT_TRUE(store.put("k1", entry(1)));
  ASSERT_TRUE(store.put("k1", entry(2)));
  ASSERT_TRUE(store.put("k1", entry(3)));  // the oldest peer gives way
  auto got = store.get("k1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer, entry(2).peer);
  ASSERT_TRUE(store.put("k2", entry(1)));
  EXPECT_FALSE(store.put("k3", entry(1)));  // full
  // One second past the 10 second lifetime, so k1 and k2 both run out and leave room for k3.
  now += std::chrono::seconds(11);
  EXPECT_TRUE(store.get("k1").empty());
  EXPECT_TRUE(store.put("k3", entry(1)));  // expired keys made room
}

}  // namespace
