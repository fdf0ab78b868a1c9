/*
 * Exercises a node's stored record of paired devices, comparing what the node reports with the
 * JSON files in its state directory. Pairings are made directly with pinWith, so no pairing
 * handshake runs here. The tests then read pinned.json, paired-names.json and paired-meta.json
 * from disk, or restart the node so that its answers have to come from those files. Where a test
 * writes the files by hand, it closes the node first and restarts it afterwards, which is when the
 * edits are loaded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/demo/demo_masks.hpp"
#include "core/log/corrlog.hpp"
#include "core/node/node.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using nlohmann::json;
using testsupport::peerFromSeedByte;
using testsupport::TestNode;

std::string stateFile(TestNode& n, std::string_view name) { return joinPath(n->StateDir(), name); }

// A file that can't be read is recorded as a failure naming its path, and null is returned so that
// the caller carries on. Text that is not JSON makes json::parse throw instead.
json readJSON(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) {
    ADD_FAILURE() << path << ": " << data.error().message();
    return json();
  }
  return json::parse(*data);
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller restarts the node.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Keeps only the permission bits. A failed stat gives 0, which can't equal the expected 0600, so a
// missing file fails the check too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Returned as a set because the order of the IDs in the file is not part of what is checked.
std::set<std::string> pinnedInFile(TestNode& n) {
  std::set<std::string> out;
  for (const auto& v : readJSON(stateFile(n, "pinned.json"))) out.insert(v.get<std::string>());
  return out;
}

TEST(Registry, SurvivesRestart) {
  TestNode a;
  const PeerId laptop = peerFromSeedByte(1);
  const PeerId phone = peerFromSeedByte(2);
  a->pinWith(laptop, {.name = "Laptop"});
  a->pinWith(phone, {.version = "2.0.1"});
  a->pinWith(a->ID(), {.name = "me"});  // this device never pairs with itself
  // Empty values keep the stored ones.
  a->pinWith(laptop, {.product = "orvella",
                      .appid = "app-1",
                      .caps = {"clip_receipt", "collab_sync"}});

  EXPECT_EQ(pinnedInFile(a), (std::set<std::string>{laptop.toBase58(), phone.toBase58()}));
  // The phone was pinned without a name, so it has no entry at all rather than an empty one. The
  // laptop's name outlived the second pinWith, which gave none.
  EXPECT_EQ(readJSON(stateFile(a, "paired-names.json")), json({{laptop.toBase58(), "Laptop"}}));
  // Values that were never given are left out here as well: the laptop has no "version" and the
  // phone has nothing else.
  const json wantMeta = {
      {laptop.toBase58(),
       {{"product", "orvella"}, {"appid", "app-1"}, {"caps", {"clip_receipt", "collab_sync"}}}},
      {phone.toBase58(), {{"version", "2.0.1"}}}};
  EXPECT_EQ(readJSON(stateFile(a, "paired-meta.json")), wantMeta);
  for (auto name : {"pinned.json", "paired-names.json", "paired-meta.json"}) {
    EXPECT_EQ(modeOf(stateFile(a, name)), 0600u) << name;
  }

  a.restart();
  EXPECT_TRUE(a->isPinned(laptop));
  EXPECT_TRUE(a->isPinned(phone));
  EXPECT_FALSE(a->isPinned(a->ID()));
  EXPECT_EQ(a->nameOf(laptop), "Laptop");
  auto rows = a->ListPaired();
  ASSERT_EQ(rows.size(), 2u);
  // The unnamed phone is listed under a fallback made from its ID, so the rows are told apart by
  // ID and not by position.
  const PairedDevice& l = rows[0].ID == laptop ? rows[0] : rows[1];
  const PairedDevice& p = rows[0].ID == laptop ? rows[1] : rows[0];
  EXPECT_EQ(l.Name, "Laptop");
  EXPECT_EQ(l.Product, "orvella");
  EXPECT_TRUE(l.CollabSync);
  EXPECT_FALSE(l.Connected);
  EXPECT_EQ(p.Name, shortPeer(phone));
  EXPECT_EQ(p.Version, "2.0.1");
  EXPECT_EQ(p.Confirm, a->ConfirmationCode(phone));
}

TEST(Registry, LoadSkipsOwnIdAndDamage) {
  TestNode a;
  const std::string self = a->ID().toBase58();
  const std::string one = peerFromSeedByte(1).toBase58();
  const std::string two = peerFromSeedByte(2).toBase58();
  (void)a->Close();

  // Only finding the node's own ID makes the load write the files back. An entry that is no peer
  // ID is skipped while its neighbours still load, and undecodable text loads as no pairings; in
  // both cases the file on disk stays as it was.
  struct Case {
    const char* name;
    std::string pinned, names;
    std::set<std::string> want;
    bool rewritten;  // the load itself rewrote the registry files
  } cases[] = {
      {"own id removed",
       json({self, one}).dump(),
       json({{self, "Me"}, {one, "One"}}).dump(),
       {one},
       true},
      {"text that is no peer id", json({"not-a-peer", one, two}).dump(), "{}", {one, two}, false},
      {"undecodable", "[\"" + one + "\"", "{", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(stateFile(a, "pinned.json"), c.pinned);
    writeText(stateFile(a, "paired-names.json"), c.names);
    a.restart();
    std::set<std::string> got;
    for (const auto& d : a->ListPaired()) got.insert(d.ID.toBase58());
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(a->isPinned(a->ID()));
    EXPECT_TRUE(a->nameOf(a->ID()).empty());
    if (c.rewritten) {
      EXPECT_EQ(pinnedInFile(a), c.want);
      EXPECT_EQ(readJSON(stateFile(a, "paired-names.json")), json({{one, "One"}}));
    } else {
      // Compared as raw text, because the undecodable case could not be parsed and because an
      // untouched file must match byte for byte.
      EXPECT_EQ(*readSmallFile(stateFile(a, "pinned.json")), c.pinned);
    }
    (void)a->Close();
  }
}

TEST(Registry, ListPairedOrderAndCollabSync) {
  TestNode a;
  const std::vector<std::string> caps = {"clip_receipt", "collab_sync"};
  struct Case {
    uint8_t seed;
    const char* name;
    const char* product;
    bool collab;
  } cases[] = {
      {1, "beta", "pylon", false},  // the capability alone is not enough
      {2, "Alpha", "orvella", true}, {3, "", "orvella", true},
      {4, "twin", "", false},        {5, "Twin", "", false},
  };
  for (const auto& c : cases) {
    a->pinWith(peerFromSeedByte(c.seed), {.name = c.name, .product = c.product, .caps = caps});
  }
  auto rows = a->ListPaired();
  ASSERT_EQ(rows.size(), std::size(cases));

  // "Device xxxxxx" for the unnamed one sorts between beta and twin; the two twins, equal
  // when lower-cased, by their raw IDs.
  const PeerId t4 = peerFromSeedByte(4), t5 = peerFromSeedByte(5);
  // Which twin comes first depends on the bytes of their IDs, so the expected order is worked out
  // here instead of being written down.
  const PeerId firstTwin = t4.bytes() < t5.bytes() ? t4 : t5;
  const PeerId secondTwin = t4.bytes() < t5.bytes() ? t5 : t4;
  // Names are compared lower-cased: alpha, beta, device, twin, twin. As raw bytes, "Device" and
  // "Twin" would come before "beta", since capitals have lower codes.
  const std::vector<PeerId> wantOrder = {peerFromSeedByte(2), peerFromSeedByte(1),
                                         peerFromSeedByte(3), firstTwin, secondTwin};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Name);
    EXPECT_EQ(rows[i].ID, wantOrder[i]);
  }
  EXPECT_EQ(rows[2].Name, shortPeer(peerFromSeedByte(3)));
  // All five devices were pinned with the same capabilities, so the product alone decides the
  // outcome: "orvella" gives true, "pylon" and an empty product give false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    for (const auto& r : rows) {
      if (r.ID == peerFromSeedByte(c.seed)) {
        EXPECT_EQ(r.CollabSync, c.collab);
      }
    }
  }
}

TEST(Registry, DemoModeMasksNamesAndAddresses) {
  core::NodeOptions opts = testsupport::loopbackNodeOptions();
  opts.demo = true;
  TestNode a(opts), b;
  const PeerId offline = peerFromSeedByte(7);
  a->pinWith(b->ID(), {.name = "Alice's Workstation"});
  a->pinWith(offline, {.name = "Home Server"});
  ASSERT_TRUE(testsupport::connectNodes(*b, *a));
  // An address is only expected for a connected device, so the test waits until a itself reports
  // the connection before listing.
  ASSERT_TRUE(testsupport::waitFor([&] { return a->IsConnected(b->ID()); }));

  auto rows = a->ListPaired();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    const std::string text = r.ID.toBase58();
    SCOPED_TRACE(text);
    // The expected name is computed from the ID text alone, so the names given to pinWith must not
    // show through, whether the device is connected or not.
    EXPECT_EQ(r.Name, demoDeviceName(text));
    if (r.ID == b->ID()) {
      ASSERT_TRUE(r.Connected);
      EXPECT_TRUE(r.OverLAN);  // loopback
      EXPECT_EQ(r.IP, DemoIP(text, true));
    } else {
      EXPECT_EQ(r.IP, "");
    }
  }
}

TEST(Registry, UnpairForgetsAndRewritesFiles) {
  TestNode a;
  const PeerId one = peerFromSeedByte(1);
  a->pinWith(one, {.name = "One", .version = "1.0", .product = "orvella"});

  ASSERT_TRUE(a->Unpair(one));
  EXPECT_FALSE(a->isPinned(one));
  EXPECT_TRUE(a->nameOf(one).empty());
  EXPECT_TRUE(a->ListPaired().empty());
  EXPECT_TRUE(a->dialBlocked(one));
  // Removing the last device leaves the files in place with an empty array or object, not null and
  // not a deleted file.
  EXPECT_EQ(readJSON(stateFile(a, "pinned.json")), json::array());
  EXPECT_EQ(readJSON(stateFile(a, "paired-names.json")), json::object());
  auto meta = readSmallFile(stateFile(a, "paired-meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, "{}");

  // Pairing again lifts the suppression.
  a->pinWith(one, {.name = "One"});
  EXPECT_FALSE(a->dialBlocked(one));
}

// Pair dials are counted per device, and a running one overrides the block left by Disconnect. Two
// begins and one end leave 1, so dialling is still allowed; the second end reaches 0 and the block
// applies again. If the third end took the count to -1, the last begin would only bring it back to
// 0 and the final check would fail.
TEST(Registry, PairDialCounting) {
  TestNode a;
  const PeerId one = peerFromSeedByte(1);
  ASSERT_TRUE(a->Disconnect(one));
  EXPECT_TRUE(a->dialBlocked(one));
  a->beginPairDial(one);
  a->beginPairDial(one);
  a->endPairDial(one);
  EXPECT_TRUE(a->pairDialling(one));
  EXPECT_FALSE(a->dialBlocked(one));
  a->endPairDial(one);
  a->endPairDial(one);  // unmatched: must not leave a debt for the next begin
  EXPECT_FALSE(a->pairDialling(one));
  EXPECT_TRUE(a->dialBlocked(one));
  a->beginPairDial(one);
  EXPECT_TRUE(a->pairDialling(one));
}

}  // namespace
}  // namespace core
