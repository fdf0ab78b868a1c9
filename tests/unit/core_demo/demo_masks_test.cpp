/*
 * Checks the helpers that swap real device names, addresses and paths for demo ones, and the
 * device list that demo mode shows. The helpers derive their results from the label or path they
 * are given, so the tests can compare exact strings. Demo mode is a global switch that the helpers
 * read, so a test that turns it on has to turn it off again before it ends.
 */
#include "core/demo/demo_masks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/connectivity/directconnect.hpp"
#include "core/demo/demo_devices.hpp"
#include "core/demo/demo_mode.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/base/peer_id.hpp"
#include "tests/support/scoped_env.hpp"

namespace core {
namespace {

using testsupport::ScopedEnv;

TEST(DemoMasks, Fnv1aMatchesPublishedVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(DemoMasks, PeerIdIsTheKeyOfTheLabelsSeedAndStable) {
  const std::string id = demoPeerID("studio-mac");
  auto parsed = p2p::PeerId::parse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->toBase58(), id);
  EXPECT_TRUE(id.starts_with("12D3KooW")) << id;  // an inlined Ed25519 key

  // The seed is the SHA-256 of a fixed prefix plus the label; its 32 bytes are exactly an Ed25519
  // seed. Changing the prefix would change the peer ID of every label.
  const auto seed = p2p::sha256(p2p::asBytes("orvella-pylon/demo/studio-mac"));
  auto key = p2p::PrivateKey::fromSeed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(id, p2p::PeerId::fromPublicKey(key->publicKey()).toBase58());

  EXPECT_NE(demoPeerID("work-laptop"), id);
  // Eight threads ask for the same label at once. The vector has its full size beforehand, so each
  // reference stays valid and no two threads write the same string.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = demoPeerID("direct-link"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, demoPeerID("direct-link"));
}

TEST(DemoMasks, NamesAndAddressesFollowTheHash) {
  struct NameCase {
    const char* peer;
    const char* want;
  } names[] = {{"a", "Editing Rig"},
               {"b", "Travel Laptop"},
               {"c", "Studio Mac"},
               {"g", "Work Laptop"},
               {"12D3KooWexample", "Studio Mac"}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(demoDeviceName(c.peer), c.want);
  }

  // The lan flag picks the prefix and the label picks the last number: studio-mac ends in 21 in
  // both ranges.
  struct IPCase {
    const char* label;
    bool lan;
    const char* want;
  } ips[] = {
      {"studio-mac", true, "10.0.1.21"},       {"studio-mac", false, "203.0.113.21"},
      {"work-laptop", true, "10.0.1.51"},      {"x", false, "203.0.113.199"},
      {"12D3KooWexample", true, "10.0.1.115"},
  };
  for (const auto& c : ips) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DemoIP(c.label, c.lan), c.want);
  }
  for (int i = 0; i < 500; ++i) {
    const std::string ip = DemoIP(std::to_string(i), true);
    // The last number has 200 possible values, 20 to 219, which keeps it clear of 0, 1 and 255.
    const int n = std::stoi(ip.substr(std::string("10.0.1.").size()));
    EXPECT_TRUE(n >= 20 && n <= 219) << ip;
  }
}

TEST(DemoMasks, MaskPath) {
  ScopedEnv home("HOME", "/home/alice");
  setDemoMode(false);
  EXPECT_EQ(DemoMaskPath("/home/alice/Documents"), "/home/alice/Documents");

  setDemoMode(true);
  // A path under HOME keeps its tail; others keep only their last component, with a trailing slash
  // ignored. "/" and "." have no name to keep and give the bare demo home, while an empty path
  // stays empty.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/alice/Documents/Taxes 2025", "/Users/demo/Documents/Taxes 2025"},
      {"/home/alice", "/Users/demo"},
      {"/mnt/media/Photos", "/Users/demo/Photos"},
      {"/mnt/media/Photos/", "/Users/demo/Photos"},
      {"Photos", "/Users/demo/Photos"},
      {"/", "/Users/demo"},
      {".", "/Users/demo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DemoMaskPath(c.path), c.want);
  }
  {
    // Without HOME nothing counts as a home path, so only the last component, Documents, survives.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(DemoMaskPath("/home/alice/Documents"), "/Users/demo/Documents");
  }
  setDemoMode(false);
}

TEST(DemoMasks, DirectLinkNamesTheDemoDeviceAtDocumentationAddresses) {
  auto target = parseDirectLink(DemoDirectLink());
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->peer.toBase58(), demoPeerID("direct-link"));
  EXPECT_EQ(target->name, "Demo Mac");
  ASSERT_EQ(target->addrs.size(), 2u);
  EXPECT_EQ(target->addrs[0].toString(), "/ip4/203.0.113.42/udp/49152/quic-v1");
  EXPECT_EQ(target->addrs[1].toString(), "/ip4/203.0.113.42/tcp/49152");
}

TEST(DemoDevices, OnlyInDemoModeWithHeartbeatsFromNow) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  setDemoMode(false);
  EXPECT_TRUE(DemoDevices(now).empty());

  setDemoMode(true);
  auto devices = DemoDevices(now);
  // Switched off before the first ASSERT, since a failed one returns at once and would leave demo
  // mode on for later tests.
  setDemoMode(false);
  ASSERT_EQ(devices.size(), 2u);
  const DemoDevice& studio = devices[0];
  EXPECT_EQ(studio.ID, demoPeerID("studio-mac"));
  EXPECT_EQ(studio.Name, "Studio Mac");
  EXPECT_TRUE(studio.Connected && studio.OverLAN && !studio.Relayed);
  EXPECT_EQ(studio.IP, "10.0.1.24");
  EXPECT_EQ(studio.LastBeatUnix, 1'800'000'000 - 4);
  EXPECT_EQ(studio.TotalIn, 4812390400);
  const DemoDevice& laptop = devices[1];
  EXPECT_EQ(laptop.ID, demoPeerID("work-laptop"));
  EXPECT_FALSE(laptop.Connected);
  EXPECT_TRUE(laptop.IP.empty() && laptop.Transport.empty());
  EXPECT_EQ(laptop.LastBeatUnix, 1'800'000'000 - 9400);
  EXPECT_EQ(laptop.RateIn, 0);
}

}  // namespace
}  // namespace core
