// Versions, release archive names, the archive signature, the strict unpacking and the
// installed tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/update.hpp"
#include "core/base/build_settings.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/app/release_archive.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace testarchive;
using testsupport::TempDir;

// The comparison is strict and goes number by number, so 4.3 is older than 4.20. Missing numbers
// count as 0, and so do parts that are not numbers: "x.1" reads as 0, 1 and beats 0.0. What
// follows "-" or "+" is ignored, so a beta and its release are equal and neither is newer than the
// other.
TEST(UpdateVersion, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"v4.21", "4.20.57", true},
      {"4.20.57", "v4.21", false},
      {"4.20.57-beta", "4.20.57", false},
      {"4.20.57", "4.20.57-beta", false},
      {"4.20.57.0", "4.20.57", false},
      {"4.20.57.1", "4.20.57", true},
      {"4.20.58", "4.20.57", true},
      {"4.3", "4.20", false},
      {" 5 ", "4.99.99", true},
      {"x.1", "0.0", true},
      {"4.20.57+build7", "4.20.57", false},
      {"", "0", false},
      {"10.0", "9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(versionNewer(c.a, c.b), c.newer);
  }
  EXPECT_EQ(splitVersion("v1.x.3-rc1"), (std::vector<int64_t>{1, 0, 3}));
}

TEST(UpdateArchive, NamesCarryVersionAndArchitecture) {
  EXPECT_EQ(releaseArchiveName("4.21.0", "amd64"), "ov-pylon-4.21.0-linux-amd64.tar.gz");
  struct Case {
    const char* name;
    const char* version;
  };
  // The version is what stands between the fixed start and the ending for the given architecture,
  // which is why the dash in "4.21.0-beta" survives. An empty result means the name is refused, be
  // it for another architecture, an empty version, a space or an extra ending.
  const Case cases[] = {
      {"ov-pylon-4.21.0-linux-amd64.tar.gz", "4.21.0"},
      {"ov-pylon-4.21.0-beta-linux-amd64.tar.gz", "4.21.0-beta"},
      {"ov-pylon-4.21.0-linux-arm64.tar.gz", ""},
      {"ov-pylon--linux-amd64.tar.gz", ""},
      {"ov-pylon-4.21 0-linux-amd64.tar.gz", ""},
      {"other-4.21.0-linux-amd64.tar.gz", ""},
      {"ov-pylon-4.21.0-linux-amd64.tar.gz.sig", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archiveNameVersion(c.name, "amd64"), c.version);
  }
}

TEST(UpdateArchive, SignatureCoversTheArchiveAndOnlyTrustedKeys) {
  TempDir dir;
  const std::string archive = dir.file("ov-pylon-4.21.0-linux-amd64.tar.gz");
  const std::vector keys = {publicOf(signingKey())};
  struct Case {
    const char* name;
    // Runs after the archive has been written and signed, so each case starts from a good pair and
    // damages one thing at most.
    std::function<void()> spoil;
    std::vector<core::updatesig::VerifyKey> keys;
    bool ok;
  };
  // An empty key list must refuse everything, not switch the check off. The last case uses the
  // right key over the right digest and still fails, because a signature over the bare digest
  // lacks the label that archive signing adds.
  const Case cases[] = {
      {"signed", [] {}, keys, true},
      {"one byte changed",
       [&] {
         std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20);
         f.put('\x55');
       },
       keys, false},
      {"another key", [] {}, {publicOf(testsupport::keyFromSeedByte(8))}, false},
      {"no keys", [] {}, {}, false},
      {"no signature", [&] { fs::remove(archive + ".sig"); }, keys, false},
      {"empty signature", [&] { std::ofstream(archive + ".sig") << "\n"; }, keys, false},
      {"digest signed without the label",
       [&] {
         auto d = core::updatesig::sha256File(archive).value();
         auto sig = signingKey().sign(p2p::BytesView(d.data(), d.size())).value();
         std::ofstream(archive + ".sig")
             << "ed25519; sig=" << p2p::base64Encode(sig, p2p::Base64Alphabet::kUrl, false);
       },
       keys, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, as the previous one may have changed the archive
    // or removed its signature.
    writeTarGz(archive, releaseTree("4.21.0"));
    sign(archive);
    c.spoil();
    auto st = core::updatesig::VerifyArchive(archive, c.keys);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      // Even a missing signature file must count as a refused update and not as some other error.
      EXPECT_TRUE(core::updatesig::isUpdateRefused(st.error())) << st.error().message();
    }
  }
}

TEST(UpdateArchive, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    ExtractLimits limits = {};
  };
  // Links are refused wherever they point, even to a file inside the tree. Names are compared
  // after cleaning, so "a" and "./a" are the same entry twice. The last two cases pass their own
  // limits: 3000 bytes against 2048, and three entries against two.
  const Case cases[] = {
      {"dot-dot", {file("../escaped", "x")}},
      {"dot-dot inside", {file("bin/../../escaped", "x")}},
      {"absolute", {file("/tmp/escaped", "x")}},
      {"symbolic link out", {other("bin/l", '2', "../../escaped")}},
      {"symbolic link in", {other("bin/l", '2', "ov-pylon")}},
      {"hard link", {other("bin/l", '1', "/etc/passwd")}},
      {"device", {other("bin/tty", '3')}},
      {"fifo", {other("bin/pipe", '6')}},
      {"extension header", {other("././@PaxHeader", 'x', "", "20 path=../escaped\n")}},
      {"name twice", {file("a", "1"), file("./a", "2")}},
      {"file then folder", {file("a", "1"), file("a/b", "2")}},
      {"too large", {file("a", std::string(3000, 'x'))}, {2048, ExtractLimits::kDefaultMaxEntries}},
      {"too many", {file("a"), file("b"), file("c")}, {ExtractLimits::kDefaultMaxBytes, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The target lies one level below the temporary folder, so a name that climbs out of it would
    // land at "escaped" beside it, where the check below looks.
    fs::create_directory(dir.file("dest"));
    writeTarGz(dir.file("a.tar.gz"), c.entries);
    auto st = extractReleaseArchive(dir.file("a.tar.gz"), dir.file("dest"), c.limits);
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(fs::exists(dir.file("escaped")));
    // This path is shared by the whole machine, so a file of that name left by anything else fails
    // the test too.
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
  // Not a tar file at all.
  TempDir dir;
  std::ofstream(dir.file("junk.tar.gz")) << "not gzip, not tar";
  fs::create_directory(dir.file("dest"));
  EXPECT_FALSE(extractReleaseArchive(dir.file("junk.tar.gz"), dir.file("dest")).has_value());
}

TEST(UpdateArchive, PreparedTreeIsVerifiedUnpackedAndChecked) {
  const std::string name = releaseArchiveName("4.21.0", core::build::kArch);
  const std::vector keys = {publicOf(signingKey())};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool signedByUs;
    bool ok;
  };
  auto noExe = releaseTree("4.21.0");
  // Index 2 is the program in the release tree; only its execute permission is taken away.
  noExe[2].mode = 0644;
  // The version is stated twice, in the archive name and in the marker file inside, and both must
  // agree: a correctly signed archive named 4.21.0 that holds 4.22.0 is refused.
  const Case cases[] = {
      {"good", releaseTree("4.21.0"), true, true},
      {"unsigned", releaseTree("4.21.0"), false, false},
      {"name and content disagree", releaseTree("4.22.0"), true, false},
      {"program not executable", noExe, true, false},
      {"no version marker", {releaseTree("4.21.0")[2]}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, tmp;
    writeTarGz(src.file(name), c.entries);
    if (c.signedByUs) sign(src.file(name));
    auto p = prepareArchive(src.file(name), keys, tmp.path());
    // This must stop the test on a mismatch, because the lines below read the result of a
    // successful preparation.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message());
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      EXPECT_TRUE(e.path().filename().string().starts_with(kVerifyDirPrefix));
      // Only the owner may enter the work folder, so other users cannot change the unpacked tree
      // before it is used.
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
      ++left;
    }
    // Success leaves exactly one work folder, which holds the returned tree; a failure at any
    // tested stage removes its own.
    EXPECT_EQ(left, c.ok ? 1u : 0u) << "failed preparations leave nothing behind";
    if (!c.ok) continue;
    EXPECT_EQ(p->version, "4.21.0");
    EXPECT_EQ(treeVersion(p->tree), "4.21.0");
    const auto perms = fs::status(fs::path(p->tree) / kTreeExe).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST(UpdateTree, OnlyTheInstalledProgramIsInATree) {
  TempDir dir;
  const fs::path tree = dir.file("lib/ov-pylon");
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "share/ov-pylon");
  // The marker is what makes a folder an installed tree: the loose folder has the same bin layout
  // but no marker and is not accepted. Its final newline is not part of the version.
  std::ofstream(tree / kTreeVersionFile) << "4.20.57\n";
  fs::create_directories(dir.file("loose/bin"));
  // The program file itself is never created here, so the answer rests on the path and the marker.
  // The path must be absolute and end in the program's own name; another program in the same bin
  // folder gives an empty result.
  EXPECT_EQ(installedTreeOf((tree / "bin/ov-pylon").string()), tree.string());
  EXPECT_EQ(installedTreeOf(dir.file("loose/bin/ov-pylon")), "");
  EXPECT_EQ(installedTreeOf((tree / "bin/pylon-peer").string()), "");
  EXPECT_EQ(installedTreeOf("bin/ov-pylon"), "");
  EXPECT_EQ(treeVersion(tree), "4.20.57");
}

}  // namespace
}  // namespace app
