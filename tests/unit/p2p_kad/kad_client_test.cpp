// The DHT client against in-process servers on loopback: honest ones that walk it to a
// record, and hostile ones (silent, garbage, oversize, endless unreachable peers) whose cost
// must stay bounded.
#include "p2p/kad/kad_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "p2p/base/multihash.hpp"
#include "p2p/base/uvarint_frame.hpp"
#include "p2p/net/delimited_io.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

// Each value selects one branch of the switch in serve(). ADD_PROVIDER messages are handled before
// that switch, so they are recorded whatever the behaviour is.
enum class Behaviour { kHonest, kSilent, kGarbage, kOversize, kEndless };

// A DHT server of our own stack, answering one request per stream as told.
struct FakeServer {
  std::shared_ptr<Host> host;
  Behaviour behaviour = Behaviour::kHonest;
  std::vector<PeerInfo> closer;
  std::vector<PeerInfo> providers;
  std::mutex mu;
  // serve() appends here while the test body reads, so both sides hold mu.
  std::vector<Message> announced;  // ADD_PROVIDER messages received
  std::atomic<int> requests{0};
  // Seeds for made-up peers start at 100, above the seeds used for real hosts (1 to 5), the
  // provider (9) and the search target (77). The byte has 156 values left before it wraps to 0,
  // which is seven full answers of 20 ids; the eighth would run over.
  std::atomic<uint8_t> nextFake{100};

  PeerInfo info() const { return {host->id(), host->listenAddrs()}; }
  PeerInfo bootstrap() const { return info(); }

  // A failed read and a failed decode both come back as an error in the Result, so serve() needs a
  // single check. The body is limited to kMaxMessageSize, as a request should be.
  static Task<Result<Message>> readOne(StreamPtr s) {
    auto body = co_await net::readDelimited(*s, kMaxMessageSize, "kad");
    if (!body) co_return fail(body.error());
    co_return decodeBody(*body);
  }

  Task<void> serve(StreamPtr s) {
    requests++;
    auto req = co_await readOne(s);
    if (!req) co_return;
    // ADD_PROVIDER gets no answer, so the coroutine ends after storing the message. The lock is
    // held without any co_await in its scope, which keeps it from being carried across a
    // suspension.
    if (req->type == MessageType::kAddProvider) {
      std::lock_guard lock(mu);
      announced.push_back(*req);
      co_return;
    }
    Bytes out;
    switch (behaviour) {
      case Behaviour::kSilent: {
        // Keeps the stream open without sending a byte for 30 s, far beyond the 500 ms request
        // timeout the hostile test sets, so the client's own timer has to end the request.
        // as_tuple hands a cancelled wait back as a value instead of throwing.
        asio::steady_timer t(co_await asio::this_coro::executor, 30s);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      case Behaviour::kGarbage:
        // The frame itself is well formed, so the failure comes from decoding the body. Its four
        // bytes read as one varint tag, 4194303, whose low three bits give wire type 7, which
        // protobuf does not define.
        out = encodeFrame(Bytes{0xff, 0xff, 0xff, 0x01});
        break;
      case Behaviour::kOversize:
        // Just a length prefix, with no body behind it: four groups of seven set bits make 2^28 -
        // 1.
        out = {0xff, 0xff, 0xff, 0x7f};  // announces 268 MB
        break;
      case Behaviour::kEndless: {
        Message m;
        m.type = req->type;
        m.key = req->key;
        // Each answer names 20 further peers, all at a loopback port where no test server listens.
        // A client that followed every name would gain candidates faster than it used them up.
        for (int i = 0; i < 20; ++i) {
          m.closerPeers.push_back(
              {peerFromSeedByte(nextFake++), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
        }
        out = encode(m);
        break;
      }
      case Behaviour::kHonest: {
        Message m;
        m.type = req->type;
        m.key = req->key;
        m.closerPeers = closer;
        // A FIND_NODE request gets closer peers alone; providers are added just for GET_PROVIDERS.
        if (req->type == MessageType::kGetProviders) m.providerPeers = providers;
        out = encode(m);
        break;
      }
    }
    (void)co_await s->write(out);
    (void)co_await s->closeWrite();
    // Returning resets the stream, which could overtake the answer: wait for the client to
    // close its side first.
    std::array<uint8_t, 64> buf;
    // Bytes that still arrive are thrown away. The loop ends on a read error or on a zero-byte
    // read, which is the client closing its side.
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n || *n == 0) break;
    }
  }
};

// The seed fixes the key and so the peer id, which means servers within one test need different
// seeds. Port 0 lets the system pick a free port; info() then reports the address in use. The
// handler keeps a raw pointer, which moving the unique_ptr does not change, but the FakeServer has
// to outlive the streams it serves.
std::unique_ptr<FakeServer> startServer(uint8_t seed, Behaviour b) {
  auto server = std::make_unique<FakeServer>();
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.watchInterfaces = false;
  server->host = *Host::create(keyFromSeedByte(seed), cfg);
  server->behaviour = b;
  FakeServer* raw = server.get();
  server->host->setStreamHandler(std::string(kProtocolId),
                                 [raw](StreamPtr s) -> Task<void> { return raw->serve(s); });
  return server;
}

// The client takes seed 1, so servers in these tests start at seed 2.
std::shared_ptr<Host> clientHost() {
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.watchInterfaces = false;
  return *Host::create(keyFromSeedByte(1), cfg);
}

// The key is the encoded multihash, prefix included, not the bare digest.
const Bytes kKey = sha256Multihash(asBytes("ovpylon1-TESTKEY")).encode();

TEST(KadClient, WalksCloserPeersToTheProviderAndAnnouncesToThem) {
  auto far = startServer(2, Behaviour::kHonest);
  auto near = startServer(3, Behaviour::kHonest);
  const PeerInfo provider{peerFromSeedByte(9), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}};
  // The client is told about far alone. far knows near, and near knows the provider, so the record
  // is reached after two requests in sequence.
  far->closer = {near->info()};
  near->providers = {provider};
  auto host = clientHost();
  KadConfig cfg;
  cfg.bootstrap = {far->bootstrap()};
  auto dht = KadClient::create(host, cfg);
  dht->start();

  std::vector<PeerInfo> streamed;
  std::mutex mu;
  // The limit of 5 is more than the one provider that exists, so the lookup ends by running out of
  // peers to ask. The callback locks because it may run on another thread than the test.
  auto found = dht->findProvidersSync(kKey, 5, 10s,
                                      [&](const PeerInfo& p) {
                                        std::lock_guard lock(mu);
                                        streamed.push_back(p);
                                      },
                                      {});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], provider);
  EXPECT_EQ(streamed.size(), 1u);

  ASSERT_TRUE(dht->provideSync(kKey, 10s));
  // Both servers on the path must have received exactly one announcement, carrying the client's
  // own id and at least one address.
  for (auto* s : {far.get(), near.get()}) {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->announced.size(), 1u);
    EXPECT_EQ(s->announced[0].key, kKey);
    ASSERT_EQ(s->announced[0].providerPeers.size(), 1u);
    EXPECT_EQ(s->announced[0].providerPeers[0].id, host->id());
    EXPECT_FALSE(s->announced[0].providerPeers[0].addrs.empty());
  }
  // near is not a bootstrap peer; the client first hears of it through far's answer.
  auto peer = dht->findPeerSync(near->host->id(), 10s);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->id, near->host->id());
  dht->close();
  host->close();
}

TEST(KadClient, HostileServersCostOneRequestTimeoutEach) {
  auto silent = startServer(2, Behaviour::kSilent);
  auto garbage = startServer(3, Behaviour::kGarbage);
  auto oversize = startServer(4, Behaviour::kOversize);
  auto honest = startServer(5, Behaviour::kHonest);
  const PeerInfo provider{peerFromSeedByte(9), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}};
  honest->providers = {provider};
  auto host = clientHost();
  KadConfig cfg;
  // Three bad servers asked one after another would use at most 1.5 s at this timeout. The 3 s
  // bound below leaves room for slow machines and still lies well under the 10 s allowed for the
  // whole lookup.
  cfg.requestTimeout = 500ms;
  cfg.bootstrap = {silent->bootstrap(), garbage->bootstrap(), oversize->bootstrap(),
                   honest->bootstrap()};
  auto dht = KadClient::create(host, cfg);
  dht->start();

  const auto started = std::chrono::steady_clock::now();
  // One provider does not satisfy a limit of 20, so an early answer from the honest server gives
  // no reason to stop before the others have been tried.
  auto found = dht->findProvidersSync(kKey, 20, 10s, {}, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, provider.id);
  EXPECT_LT(took, 3s);
  // The peers that failed are out of the routing table; the one that answered stays.
  const auto table = dht->routingTablePeers();
  auto has = [&](const PeerId& p) {
    return std::find(table.begin(), table.end(), p) != table.end();
  };
  EXPECT_TRUE(has(honest->host->id()));
  EXPECT_FALSE(has(silent->host->id()));
  EXPECT_FALSE(has(garbage->host->id()));
  EXPECT_FALSE(has(oversize->host->id()));
  dht->close();
  host->close();
}

TEST(KadClient, EndlessCloserPeersAreBoundedByThePeersAsked) {
  auto endless = startServer(2, Behaviour::kEndless);
  auto host = clientHost();
  KadConfig cfg;
  cfg.requestTimeout = 500ms;
  // Eight peers at 500 ms each come to 4 s even when asked in turn, half of the 8 s checked below.
  // The 20 s given to the search is longer still, so reaching kNotFound in time shows that the cap
  // ended the walk and not the deadline.
  cfg.maxPeersAsked = 8;
  cfg.bootstrap = {endless->bootstrap()};
  auto dht = KadClient::create(host, cfg);
  dht->start();
  const auto started = std::chrono::steady_clock::now();
  auto r = dht->findPeerSync(peerFromSeedByte(77), 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  dht->close();
  host->close();
}

TEST(KadClient, AnEmptyRoutingTableFailsAtOnce) {
  auto host = clientHost();
  auto dht = KadClient::create(host, KadConfig{});
  dht->start();
  auto r = dht->findProvidersSync(kKey, 1, 5s, {}, {});
  ASSERT_FALSE(r);
  // kUnavailable means there was nobody to ask, unlike the kNotFound of the previous test, where
  // peers were asked and the target did not turn up.
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  dht->close();
  host->close();
}

}  // namespace
}  // namespace p2p::kad
