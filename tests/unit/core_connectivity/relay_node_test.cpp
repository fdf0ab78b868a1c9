// Two nodes that know each other only through a relay on loopback: presence and a small
// clipboard item ride the limited circuit, folder serving and file transfers are refused.
#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "core/clip/clipboard_item.hpp"
#include "core/log/corrlog.hpp"
#include "core/node/node.hpp"
#include "core/share/shared_folder.hpp"
#include "core/wire/protocols.hpp"
#include "p2p/host/blocking_stream.hpp"
#include "p2p/relay/hop_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using testsupport::LogCapture;
using testsupport::TestNode;
using testsupport::waitFor;

NodeOptions relayedOptions() {
  NodeOptions o = testsupport::loopbackNodeOptions();
  o.localOnly = false;  // the relay client runs only outside local-only mode
  o.autoDetect = false;
  return o;
}

std::optional<Multiaddr> circuitOf(Node& n) {
  for (const auto& a : n.host().addrs()) {
    if (a.isCircuit()) return a;
  }
  return std::nullopt;
}

int64_t lastBeatOf(Node& n, const PeerId& peer) {
  for (const auto& d : n.ListPaired()) {
    if (d.ID == peer) return d.LastBeatUnix;
  }
  return 0;
}

TEST(RelayedNodes, PresenceAndClipboardRideTheCircuitFoldersDoNot) {
  p2p::HostConfig hc;
  hc.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto hop = p2p::Host::create(testsupport::keyFromSeedByte(41), hc).value();
  auto server = p2p::circuit::HopServer::start(hop, {});
  const std::string relayAddr = hop->addrs().at(0).withPeerId(hop->id()).toString();
  testsupport::ScopedEnv env(std::string(kRelayAddrsEnv).c_str(), relayAddr.c_str());
  resetRelayCellsForTest();
  LogCapture logs;

  TestNode a(relayedOptions());
  TestNode b(relayedOptions());
  a->pinWith(b->ID(), {.name = "B"});
  b->pinWith(a->ID(), {.name = "A"});
  // The relay client waits out its boot delay before it reserves.
  ASSERT_TRUE(waitFor([&] { return circuitOf(*b).has_value(); }, 40s));
  const Multiaddr circuit = *circuitOf(*b);
  ASSERT_NE(circuit.toString().find(hop->id().toBase58()), std::string::npos);

  {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    ASSERT_TRUE(a->Connect(ctx, b->ID(), {circuit}));
    cancel();
  }
  // Connected in name only: both sides see the circuit as limited.
  ASSERT_TRUE(
      waitFor([&] { return b->host().connectedness(a->ID()) == p2p::Connectedness::kLimited; }));
  EXPECT_EQ(a->host().connectedness(b->ID()), p2p::Connectedness::kLimited);
  EXPECT_FALSE(a->IsConnected(b->ID()));

  a->SendHeartbeats(Context::background());
  EXPECT_TRUE(waitFor([&] { return lastBeatOf(*a, b->ID()) > 0 && lastBeatOf(*b, a->ID()) > 0; }));
  EXPECT_TRUE(logs.has("limited: carrying peer=" + logPeer(b->ID()) + " kind=presence"));

  std::vector<ClipboardItem> got;
  std::mutex gotMu;
  b->SetOnClipboard([&](const ClipboardItem& it) {
    std::lock_guard lock(gotMu);
    got.push_back(it);
  });
  ClipboardItem item;
  item.kind = "text";
  item.text = "over the relay";
  ASSERT_TRUE(a->ShareClipboardTo(b->ID().toBase58(), item));
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(gotMu);
    return got.size() == 1 && got[0].text == "over the relay";
  }));

  // A file fetch is refused before any stream opens, with the sentence the user sees.
  {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto r = a->FetchFile(ctx, b->ID().toBase58(), "0123456789ab", "x.txt", false,
                          a.dir.path() + "/x.txt");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Only a relay link is available to B right now, and it can't carry a file "
              "transfer. Put both devices on the same network, or wait for a direct link.");
  }

  // Folder streams that arrive over the circuit are reset by the serving side.
  ASSERT_TRUE(b->StartSharingWithCode({{.name = "docs", .path = b.dir.path()}}, ""));
  for (auto proto : {kProtoSftp, kProtoWebdav}) {
    auto s = a->host().newStreamSync(b->ID(), {std::string(proto)},
                                     {.allowLimited = true, .reason = "test"}, 10s);
    if (!s) {
      // The serving side may reset the stream while its protocol is still being settled.
      EXPECT_NE(s.error().message().find("reset"), std::string::npos)
          << proto << ": " << s.error().message();
      continue;
    }
    {
      p2p::BlockingStream bs(*s);
      bs.setReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::array<uint8_t, 16> buf{};
      auto r = bs.readSome(buf);
      EXPECT_TRUE(!r || *r == 0) << proto;
    }
  }
  EXPECT_TRUE(logs.waitFor("limited: refused peer=" + logPeer(a->ID()) +
                           " kind=shares inbound — the only link to this device is a capped "
                           "relay circuit (muted 30s)"));

  a.node.reset();
  b.node.reset();
  server->stop();
  hop->close();
  resetRelayCellsForTest();
}

}  // namespace
}  // namespace core
