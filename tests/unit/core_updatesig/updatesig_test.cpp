#include "core/updatesig/updatesig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/build_settings.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/test_keys.hpp"

namespace core::updatesig {
namespace {

using p2p::ErrorKind;

VerifyKey verifyKeyOf(const p2p::PrivateKey& k) {
  VerifyKey v{};
  std::copy(k.publicKey().data().begin(), k.publicKey().data().end(), v.begin());
  return v;
}

// The signature of `body` as the feed's signer makes it: label first, URL-safe base64
// without padding.
std::string sigOf(const p2p::PrivateKey& k, std::string_view body, bool withLabel = true) {
  std::string message = withLabel ? std::string(build::kUpdateSigLabel) : std::string();
  message += body;
  return p2p::base64Encode(k.sign(p2p::asBytes(message)).value(), p2p::Base64Alphabet::kUrl,
                           /*pad=*/false);
}

Timestamp at(std::string_view rfc3339) { return parseRFC3339(rfc3339).value(); }

std::chrono::system_clock::time_point sysAt(std::string_view rfc3339) {
  const Timestamp t = at(rfc3339);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.seconds) +
                                               std::chrono::nanoseconds(t.nanos));
}

TEST(UpdateKeys, BuiltInKeysAllDecode) {
  // A mistyped key would be skipped silently and every update check would then fail.
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), build::kUpdateKeys.size());
  // Known answer computed independently (Python hashlib and base64).
  EXPECT_EQ(KeyID(keys[0]), "ItPReXd7xk-ApwuA");
  EXPECT_EQ(KeyID(VerifyKey{}), "Zmh6rfhivXdsj8GL");
}

TEST(UpdateKeys, SkipsEntriesThatAreNotOneKey) {
  const VerifyKey k1 = verifyKeyOf(testsupport::keyFromSeedByte(1));
  const VerifyKey k2 = verifyKeyOf(testsupport::keyFromSeedByte(2));
  const std::string b1 = p2p::base64Encode(k1);
  const std::string b2 = p2p::base64Encode(k2);
  const std::string unpadded = b1.substr(0, b1.size() - 1);
  const std::string shortKey = p2p::base64Encode(p2p::Bytes(31, 1));
  const std::string longKey = p2p::base64Encode(p2p::Bytes(33, 1));
  const std::string spaced = " \t" + b2 + "\n";
  const std::string_view texts[] = {"", "not base64!", unpadded, shortKey, longKey, b1, spaced};
  const auto keys = keysFrom(texts);
  EXPECT_EQ(keys, (std::vector<VerifyKey>{k1, k2}));
}

class VerifyTest : public ::testing::Test {
 protected:
  const p2p::PrivateKey signer_ = testsupport::keyFromSeedByte(2);
  const std::vector<VerifyKey> keys_ = {verifyKeyOf(testsupport::keyFromSeedByte(1)),
                                        verifyKeyOf(signer_)};
  const std::string body_ =
      R"({"version":"4.21.0","notes":"Faster.","issued_at":"2024-05-10T12:00:00Z",)"
      R"("future":{"a":[1]},"files":[{"file":"pylon.deb","platform":"linux","arch":"amd64",)"
      R"("kind":"gui","size":123,"sha256":"ab","url":"https://x/pylon.deb"}]})";
};

TEST_F(VerifyTest, HeaderForms) {
  const std::string sig = sigOf(signer_, body_);
  const std::string signerKid = KeyID(keys_[1]);
  const std::string otherKid = KeyID(keys_[0]);
  std::string tampered = body_;
  tampered[tampered.find("4.21.0")] = '5';
  const std::string withPlus = sig.substr(0, 10) + "+" + sig.substr(11);

  struct Case {
    const char* name;
    std::string header;
    std::string body;
    std::vector<VerifyKey> keys;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"no kid, second key verifies", "ed25519; sig=" + sig, body_, keys_, ""},
      {"kid of the signer", "ed25519;kid=" + signerKid + ";sig=" + sig, body_, keys_, ""},
      {"padding, white space, unknown and bare parts",
       "  ed25519 ; v=2 ; junk ;  sig=" + sig + "==  ", body_, keys_, ""},
      {"kid of another built-in key", "ed25519; kid=" + otherKid + "; sig=" + sig, body_, keys_,
       "update refused: update signature does not match (kid \"" + otherKid + "\")"},
      {"kid naming no key", "ed25519; kid=nobody; sig=" + sig, body_, keys_,
       "update refused: update signature does not match (kid \"nobody\")"},
      {"one changed byte", "ed25519; sig=" + sig, tampered, keys_,
       "update refused: update signature does not match (kid \"\")"},
      {"signed without the label", "ed25519; sig=" + sigOf(signer_, body_, false), body_, keys_,
       "update refused: update signature does not match (kid \"\")"},
      {"empty header", "", body_, keys_, "update refused: update information is not signed"},
      {"blank header", " \t ", body_, keys_, "update refused: update information is not signed"},
      {"other scheme", "rsa; sig=" + sig, body_, keys_,
       "update refused: unknown update signature scheme"},
      {"scheme in upper case", "ED25519; sig=" + sig, body_, keys_,
       "update refused: unknown update signature scheme"},
      {"no sig part", "ed25519; kid=" + signerKid, body_, keys_,
       "update refused: update signature unreadable"},
      {"short sig", "ed25519; sig=" + sig.substr(0, 80), body_, keys_,
       "update refused: update signature unreadable"},
      {"standard alphabet character", "ed25519; sig=" + withPlus, body_, keys_,
       "update refused: update signature unreadable"},
      {"no keys in the build",
       "ed25519; sig=" + sig,
       body_,
       {},
       "update refused: no update-signing key in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(p2p::asBytes(c.body), c.header, c.keys);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->version, "4.21.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.wantErr);
      EXPECT_TRUE(isUpdateRefused(m.error()));
    }
  }
}

TEST_F(VerifyTest, DecodesTheManifest) {
  auto m = Verify(p2p::asBytes(body_), "ed25519; sig=" + sigOf(signer_, body_), keys_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->notes, "Faster.");
  EXPECT_EQ(m->issuedAt, "2024-05-10T12:00:00Z");
  const File want{"pylon.deb", "linux", "amd64", "gui", 123, "ab", "https://x/pylon.deb"};
  EXPECT_EQ(m->files, std::vector<File>{want});
}

TEST_F(VerifyTest, SignedBodyThatIsNotAManifestIsNoRefusal) {
  const char* bodies[] = {"not json",         R"({"version":"1",})",
                          R"({"files":"x"})", R"({"files":[{"size":"big"}]})",
                          R"({"version":4})", "[1]"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto m = Verify(p2p::asBytes(body), "ed25519; sig=" + sigOf(signer_, body), keys_);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("signed update information unreadable: "))
        << m.error().message();
    EXPECT_FALSE(isUpdateRefused(m.error()));
    ASSERT_NE(m.error().cause(), nullptr);
  }
}

TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* wantNano;  // nullptr: refused
    const char* wantSeconds = nullptr;
  } cases[] = {
      {"2024-05-10T12:00:00Z", "2024-05-10T12:00:00Z"},
      {"2024-05-10t12:00:00z", "2024-05-10T12:00:00Z"},
      {"2024-05-11T00:30:00.5+02:00", "2024-05-10T22:30:00.5Z", "2024-05-10T22:30:00Z"},
      {"2024-05-10T23:30:00-01:45", "2024-05-11T01:15:00Z"},
      {"2024-05-10T12:00:00.123456789Z", "2024-05-10T12:00:00.123456789Z"},
      {"2024-05-10T12:00:00.1234567891234Z", "2024-05-10T12:00:00.123456789Z"},
      {"2024-05-10T12:00:00.000Z", "2024-05-10T12:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"1900-02-29T00:00:00Z", nullptr},
      {"2024-04-31T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-00-01T00:00:00Z", nullptr},
      {"2024-05-10T24:00:00Z", nullptr},
      {"2024-05-10T12:60:00Z", nullptr},
      {"2024-05-10T12:00:60Z", nullptr},
      {"2024-05-10T12:00:00", nullptr},
      {"2024-05-10 12:00:00Z", nullptr},
      {"2024-05-10T12:00:00.Z", nullptr},
      {"2024-05-10T12:00:00+24:00", nullptr},
      {"2024-05-10T12:00:00+0200", nullptr},
      {"2024-05-10T12:00:00Zjunk", nullptr},
      {"2024-5-10T12:00:00Z", nullptr},
      {"+024-05-10T12:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    if (c.wantNano == nullptr) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(formatRFC3339Nano(*t), c.wantNano);
    if (c.wantSeconds != nullptr) {
      EXPECT_EQ(formatRFC3339(*t), c.wantSeconds);
    }
  }
  EXPECT_EQ(at("2024-05-10T12:00:00Z").seconds, 1715342400);
  EXPECT_EQ(Timestamp::fromSystem(sysAt("1969-12-31T23:59:59.25Z")), (Timestamp{-1, 250000000}));
}

class FreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updatesig-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file() const { return dir_ / kIssuedAtFile; }
  // The file's content, or "<absent>".
  std::string recorded() const {
    std::ifstream in(file());
    if (!in) return "<absent>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void setRecorded(const std::string& content) const {
    if (content == "<absent>") {
      std::filesystem::remove(file());
      return;
    }
    std::ofstream(file()) << content;
  }

  std::filesystem::path dir_;
  const std::chrono::system_clock::time_point now_ = sysAt("2024-05-10T12:00:00Z");
};

TEST_F(FreshnessTest, AgeAndHighWaterMark) {
  struct Case {
    const char* name;
    std::string before;  // file content before, or "<absent>"
    std::string issuedAt;
    std::string wantErr;  // empty: accepted
    std::string after;    // file content after
  } cases[] = {
      {"no issued_at leaves the file alone", "2024-05-09T00:00:00Z\n", " ", "",
       "2024-05-09T00:00:00Z\n"},
      {"first answer is recorded", "<absent>", "2024-05-09T10:00:00.500Z", "",
       "2024-05-09T10:00:00.5Z\n"},
      {"newer answer moves the mark", "2024-05-08T00:00:00Z\n", " 2024-05-09T10:00:00+02:00\n", "",
       "2024-05-09T08:00:00Z\n"},
      {"equal to the mark", "2024-05-09T08:00:00.25Z", "2024-05-09T08:00:00.250Z", "",
       "2024-05-09T08:00:00.25Z\n"},
      {"exactly seven days old", "<absent>", "2024-05-03T12:00:00Z", "", "2024-05-03T12:00:00Z\n"},
      {"eight days old though newer than the mark", "2024-05-01T00:00:00Z\n",
       "2024-05-02T12:00:00.9Z",
       "update refused: signed update information is from 2024-05-02T12:00:00Z — older than "
       "168h0m0s, so it may be a replay",
       "2024-05-01T00:00:00Z\n"},
      {"seven days and a nanosecond", "<absent>", "2024-05-03T11:59:59.999999999Z",
       "update refused: signed update information is from 2024-05-03T11:59:59Z — older than "
       "168h0m0s, so it may be a replay",
       "<absent>"},
      {"six days old but before the mark", "2024-05-05T00:00:00.000000001Z\n",
       "2024-05-04T12:00:00+02:00",
       "update refused: signed update information is from 2024-05-04T10:00:00Z, older than the "
       "2024-05-05T00:00:00Z already seen — a replay",
       "2024-05-05T00:00:00.000000001Z\n"},
      {"a nanosecond before the mark", "2024-05-05T00:00:00.000000001Z\n", "2024-05-05T00:00:00Z",
       "update refused: signed update information is from 2024-05-05T00:00:00Z, older than the "
       "2024-05-05T00:00:00Z already seen — a replay",
       "2024-05-05T00:00:00.000000001Z\n"},
      {"unreadable issued_at", "<absent>", " yesterday ",
       "update refused: signed update information has an unreadable issued_at \"yesterday\"",
       "<absent>"},
      {"future answer accepted and recorded", "2024-05-09T00:00:00Z\n", "2024-06-01T00:00:00.120Z",
       "", "2024-06-01T00:00:00.12Z\n"},
      {"garbage mark counts as absent", "last tuesday\n", "2024-05-09T00:00:00Z", "",
       "2024-05-09T00:00:00Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRecorded(c.before);
    Manifest m;
    m.issuedAt = c.issuedAt;
    auto st = CheckFresh(m, dir_, now_);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
      EXPECT_TRUE(isUpdateRefused(st.error()));
    }
    EXPECT_EQ(recorded(), c.after);
  }
  // Only the mark itself is left behind: no temporary files.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FreshnessTest, WithoutStateDirectoryOnlyTheAgeCounts) {
  Manifest m;
  m.issuedAt = "2024-05-09T00:00:00Z";
  EXPECT_TRUE(CheckFresh(m, {}, now_));
  m.issuedAt = "2024-05-01T00:00:00Z";
  EXPECT_FALSE(CheckFresh(m, {}, now_));
  EXPECT_EQ(recorded(), "<absent>");
}

TEST_F(FreshnessTest, UnwritableStateDirectoryStillAccepts) {
  Manifest m;
  m.issuedAt = "2024-05-09T00:00:00Z";
  EXPECT_TRUE(CheckFresh(m, dir_ / "missing", now_));
}

TEST(Pick, ChoosesExactArchThenUniversal) {
  auto f = [](const char* name, const char* platform, const char* arch, const char* kind) {
    return File{name, platform, arch, kind, 0, "", std::string("https://x/") + name};
  };
  const File arm = f("a.deb", "linux", "arm64", "gui");
  const File uni = f("u.deb", "linux", "universal", "gui");
  const File uni2 = f("u2.deb", "linux", "universal", "gui");
  const File amd = f("x.deb", "linux", "amd64", "gui");
  const File amdTar = f("x.TAR.GZ", "linux", "amd64", "gui");
  const File otherPlatform = f("m.dmg", "macos", "amd64", "gui");
  const File otherKind = f("c.deb", "linux", "amd64", "cli");
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> suffixes;
    std::optional<File> want;
  } cases[] = {
      {"exact arch wins over an earlier universal", {arm, uni, amd}, {}, amd},
      {"universal when the arch is missing", {arm, uni, uni2}, {}, uni},
      {"other platform or kind never", {otherPlatform, otherKind, arm}, {}, std::nullopt},
      {"nothing at all", {}, {}, std::nullopt},
      {"suffix filters before the arch", {amd, amdTar}, {".tar.gz"}, amdTar},
      {"any of several suffixes", {arm, amd}, {".rpm", ".deb"}, amd},
      {"suffix leaves only universal", {amd, uni}, {".rpm", "u.deb"}, uni},
      {"no file with the suffix", {amd, uni}, {".rpm"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.files = c.files;
    EXPECT_EQ(m.Pick("linux", "amd64", "gui", c.suffixes), c.want);
  }
}

TEST(UpdateNotice, Fields) {
  auto n = parseUpdateNotice(nlohmann::json::parse(
      R"({"latest":"5.0.0","current":"4.0","notes":"n","url":"https://x","extra":1})"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->latest, "5.0.0");
  EXPECT_EQ(n->current, "4.0");
  EXPECT_EQ(n->notes, "n");
  EXPECT_EQ(n->url, "https://x");

  auto empty = parseUpdateNotice(nlohmann::json::parse(R"({"current":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->latest, "");

  for (const char* bad : {R"({"latest":5})", R"({"url":["x"]})", R"("5.0.0")", "[]"}) {
    SCOPED_TRACE(bad);
    auto r = parseUpdateNotice(nlohmann::json::parse(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
  }
}

}  // namespace
}  // namespace core::updatesig
