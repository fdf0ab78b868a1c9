// The document set, the acceptance record and the status computed from both records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/base/statefile.hpp"
#include "core/legal/status.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace core::legal {
namespace {

using json = nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Builds a document with front matter. An empty version leaves the version line out entirely,
// which makes the status code fall back to comparing hashes.
std::string doc(std::string_view version, std::string_view body = "Body.\n") {
  std::string front = "---\ntitle: T\n";
  if (!version.empty()) front += "version: " + std::string(version) + "\n";
  return front + "---\n\n" + std::string(body);
}

// Three required documents, the disclaimer without a version line, and the optional one.
DocSet testDocs(std::string disclaimerBody = "Keep backups.\n") {
  // The order matters: the tests below look up status entries by position, with the terms at 0,
  // the disclaimer at 2 and the optional notices at 3.
  return DocSet({{"TERMS-OF-SERVICE", doc("3.0.1")},
                 {"PRIVACY-POLICY", doc("2.1.0")},
                 {"DISCLAIMER", doc("", disclaimerBody)},
                 {"THIRD-PARTY-NOTICES", doc("2.0.0")}});
}

// Replaces the whole file. Binary mode keeps the bytes exactly as given, which the tests that read
// a record back rely on.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A record agreeing to `docs` (the snapshots as given), written as JSON text.
std::string recordText(const std::map<std::string, Snapshot, std::less<>>& docs,
                       std::string_view withdrawnAt = "") {
  // The acceptance time is fixed so that the tests can look for it in the status. An empty
  // withdrawnAt means the agreement still stands.
  Record r{.acceptedAt = "2026-01-02T03:04:05Z", .documents = docs, .language = "en"};
  r.withdrawnAt = std::string(withdrawnAt);
  return toJson(r).dump(2);
}

// Holds one installation for a test: a state directory with the app's own record and a second
// directory for the main app's record. The member order matters, because place is built from the
// paths of state and home, which therefore have to be constructed first. Neither record exists
// until a test writes it.
struct Rig {
  TempDir state, home;
  DocSet docs = testDocs();
  Place place{.stateDir = state.path(), .mainAppRecord = home.file("main.json")};

  std::string own() const { return state.file("legal-acceptance.json"); }
  // The test set's snapshots, with `change` applied.
  std::map<std::string, Snapshot, std::less<>> agreed(
      std::function<void(std::map<std::string, Snapshot, std::less<>>&)> change = {}) const {
    // A copy, so a change never reaches the document set itself. An empty change gives a record
    // that agrees with every document.
    auto m = docs.snapshots();
    if (change) change(m);
    return m;
  }
  // Works from the files on disk at the time of the call, so a test can rewrite a record and ask
  // again.
  State status() const { return Status(place, docs, "https://legal.test/"); }
};

TEST(LegalDocuments, VersionLineAndTextWithoutFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    std::string version, body;
  } cases[] = {
      {"plain", "---\nversion: 3.0.1\n---\n\n\nHello\n", "3.0.1", "Hello\n"},
      {"case and spaces", "---\n  Version:   2.0 \n---\nHi", "2.0", "Hi"},
      {"crlf", "---\r\nversion: 1.2\r\n---\r\nA\r\nB\r\n", "1.2", "A\nB\n"},
      {"none", "---\ntitle: x\n---\nText", "", "Text"},
      {"unclosed front matter", "---\nversion: 1\nText", "1", "---\nversion: 1\nText"},
      {"no front matter", "# Title\n", "", "# Title\n"},
      {"past line 20", std::string("---\n") + std::string(20, '\n') + "version: 9\n---\nX", "",
       "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versionOf(c.text), c.version);
    EXPECT_EQ(withoutFrontMatter(c.text), c.body);
  }
}

TEST(LegalDocuments, BuiltInSetHasEveryDocumentWithItsVersion) {
  // Unlike the test set, the built-in disclaimer has a version line, so all four documents here
  // are compared by version.
  const DocSet& docs = builtInDocs();
  const std::map<std::string, std::string> want = {{"TERMS-OF-SERVICE", "3.0.1"},
                                                   {"PRIVACY-POLICY", "2.1.0"},
                                                   {"DISCLAIMER", "2.0.1"},
                                                   {"THIRD-PARTY-NOTICES", "2.0.0"}};
  for (const auto& [key, version] : want) {
    SCOPED_TRACE(key);
    auto s = docs.snapshot(key);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, version);
    // SHA-256 is 32 bytes, written as 64 lowercase hex digits. The pattern would reject uppercase,
    // and so keeps the stored form fixed.
    EXPECT_TRUE(std::regex_match(s->sha256, std::regex("[0-9a-f]{64}")));
    EXPECT_FALSE(docs.text(key).starts_with("---"));
    EXPECT_FALSE(docs.text(key).empty());
  }
  EXPECT_EQ(docs.text("NOPE"), "");
  // The path is appended directly to the base, so the base has to end in a slash. Keys are looked
  // up, not pasted in, which is why "../etc" gives kNotFound and no address.
  EXPECT_EQ(*webAddress("TERMS-OF-SERVICE", "https://x/"), "https://x/terms#8-orvella-pylon");
  EXPECT_EQ(*webAddress("THIRD-PARTY-NOTICES", "https://x/"), "https://x/third-party");
  EXPECT_TRUE(webAddress("../etc", "https://x/").error().is(p2p::ErrorKind::kNotFound));
}

TEST(LegalStatus, OwnRecordComparedByVersionOrHash) {
  Rig rig;
  using Docs = std::map<std::string, Snapshot, std::less<>>;
  // Where both sides have a version, it alone decides: terms at 3.0.0 against 3.0.1 count as
  // changed, while a different hash under the same version does not. Without a version the hash
  // decides. A required document missing from the record counts as changed. The optional one never
  // affects acceptance and is not marked.
  struct Case {
    const char* name;
    std::function<void(Docs&)> change;
    bool accepted;
    std::vector<std::string> changed;  // keys marked changed
  } cases[] = {
      {"same snapshots", {}, true, {}},
      {"same versions, other hashes",
       [](Docs& d) {
         d["TERMS-OF-SERVICE"].sha256 = "00";
         d["PRIVACY-POLICY"].sha256 = "00";
       },
       true,
       {}},
      {"only the required ones", [](Docs& d) { d.erase("THIRD-PARTY-NOTICES"); }, true, {}},
      {"optional one changed",
       [](Docs& d) { d["THIRD-PARTY-NOTICES"].version = "1.0.0"; },
       true,
       {}},
      {"terms changed",
       [](Docs& d) { d["TERMS-OF-SERVICE"].version = "3.0.0"; },
       false,
       {"TERMS-OF-SERVICE"}},
      {"unversioned one by hash",
       [](Docs& d) { d["DISCLAIMER"].sha256 = "ab"; },
       false,
       {"DISCLAIMER"}},
      {"record without a version compares hashes",
       [](Docs& d) {
         // 0.0.0 stands for "no version". The current policy has 2.1.0, but the record has nothing
         // to compare it with, so the hash is used and "ab" does not match.
         d["PRIVACY-POLICY"].version = "0.0.0";
         d["PRIVACY-POLICY"].sha256 = "ab";
       },
       false,
       {"PRIVACY-POLICY"}},
      {"a required one not listed",
       [](Docs& d) { d.erase("PRIVACY-POLICY"); },
       false,
       {"PRIVACY-POLICY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This rig has no main app record, so the result rests on the app's own record alone.
    writeFile(rig.own(), recordText(rig.agreed(c.change)));
    const State s = rig.status();
    EXPECT_EQ(s.accepted, c.accepted);
    EXPECT_EQ(s.basis, c.accepted ? "pylon" : "");
    EXPECT_EQ(s.reason, c.accepted ? "" : "changed");
    EXPECT_EQ(s.acceptedAt, c.accepted ? "2026-01-02T03:04:05Z" : "");
    // Collected in the order of the document set, so the expected lists have to follow that order
    // too.
    std::vector<std::string> changed;
    for (const auto& d : s.docs) {
      if (d.changed) changed.push_back(d.key);
    }
    EXPECT_EQ(changed, c.changed);
  }
  // What the page shows of a changed document: the version agreed to before.
  writeFile(rig.own(),
            recordText(rig.agreed([](Docs& d) { d["TERMS-OF-SERVICE"].version = "2.9"; })));
  // Checks the entries by position: the previous version comes from the record and the current one
  // from the set. The disclaimer has no version line and is reported as 0.0.0.
  const State s = rig.status();
  ASSERT_EQ(s.docs.size(), 4u);
  EXPECT_EQ(s.docs[0].key, "TERMS-OF-SERVICE");
  EXPECT_EQ(s.docs[0].previous, "2.9");
  EXPECT_EQ(s.docs[0].version, "3.0.1");
  EXPECT_EQ(s.docs[0].url, "https://legal.test/terms#8-orvella-pylon");
  EXPECT_EQ(s.docs[2].version, "0.0.0");
  EXPECT_FALSE(s.docs[3].required);
}

TEST(LegalStatus, MainAppRecordCountsUnlessWithdrawnHere) {
  Rig rig;
  const std::string covering = recordText(rig.agreed());
  // Only the terms are out of date here, and one outdated required document is enough to make the
  // whole record stale.
  const std::string stale =
      recordText(rig.agreed([](auto& d) { d["TERMS-OF-SERVICE"].version = "1.0"; }));
  // The app's own record comes first: if current it is the basis, and if withdrawn it blocks the
  // main app's record as well. If it is missing, unreadable or stale, a current main app record is
  // accepted instead. When neither counts, the reason comes from the app's own record, so a
  // withdrawal in the main app alone still reads "first". The oversized case is valid JSON
  // followed by 1 MiB of spaces, so only its size can make it fail.
  struct Case {
    const char* name;
    std::optional<std::string> own, main;
    bool accepted;
    std::string basis, reason;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, "", "first"},
      {"main app only", std::nullopt, covering, true, "orvella", ""},
      {"own stale, main app current", stale, covering, true, "orvella", ""},
      {"own current wins", covering, covering, true, "pylon", ""},
      {"withdrawn here", recordText(rig.agreed(), "2026-02-01T00:00:00Z"), covering, false, "",
       "withdrawn"},
      {"main app withdrawn", std::nullopt, recordText(rig.agreed(), "2026-02-01T00:00:00Z"), false,
       "", "first"},
      {"main app stale", stale, stale, false, "", "changed"},
      // Bad files count as no record.
      {"own not JSON", "{\"version\":1,", std::nullopt, false, "", "first"},
      {"own an array", "[1,2]", covering, true, "orvella", ""},
      {"own wrong types", R"({"version":"1","documents":[]})", std::nullopt, false, "", "first"},
      {"main app documents not objects", std::nullopt,
       R"({"version":1,"documents":{"TERMS-OF-SERVICE":"3.0.1","PRIVACY-POLICY":7,
           "DISCLAIMER":null}})",
       false, "", "first"},
      {"main app oversized", std::nullopt, covering + std::string(1 << 20, ' '), false, "",
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the rig, so the files of the case before have to go first. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(rig.own());
    std::filesystem::remove(rig.place.mainAppRecord);
    if (c.own) writeFile(rig.own(), *c.own);
    if (c.main) writeFile(rig.place.mainAppRecord, *c.main);
    const State s = rig.status();
    EXPECT_EQ(s.accepted, c.accepted);
    EXPECT_EQ(s.basis, c.basis);
    EXPECT_EQ(s.reason, c.reason);
    // Reading never changes either file.
    if (c.own) {
      EXPECT_EQ(*readSmallFile(rig.own(), 8 << 20), *c.own);
    }
  }
}

TEST(LegalStatus, AcceptWritesTheRecordAndWithdrawKeepsIt) {
  Rig rig;
  // LC_ALL is empty and LC_MESSAGES unset, so LANG decides, and the result does not depend on the
  // machine running the test.
  ScopedEnv lcAll("LC_ALL", "");
  ScopedEnv lcMessages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", "de_CH.UTF-8");
  // An earlier withdrawal is replaced.
  ASSERT_TRUE(Withdraw(rig.place));
  ASSERT_TRUE(Accept(rig.place, "4.20.57", rig.docs));
  EXPECT_TRUE(rig.status().accepted);

  const json j = json::parse(*readSmallFile(rig.own()));
  // nlohmann::json sorts keys; the order on disk is checked below.
  EXPECT_EQ(j["version"], 1);
  // The time is the real clock's, so only its shape can be checked: UTC, whole seconds, ending in
  // Z.
  EXPECT_TRUE(std::regex_match(j["acceptedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The name depends on the account running the test, so it only has to be present.
  EXPECT_FALSE(j["acceptedByUsername"].get<std::string>().empty());
  EXPECT_EQ(j["language"], "de-CH");
  EXPECT_EQ(j["product"], "pylon");
  EXPECT_EQ(j["appVersion"], "4.20.57");
  EXPECT_FALSE(j.contains("withdrawnAt"));
  EXPECT_EQ(j["documents"].size(), 4u);
  EXPECT_EQ(j["documents"]["DISCLAIMER"]["sha256"], rig.docs.snapshot("DISCLAIMER")->sha256);
  // The raw text is searched because parsing into the sorted json type loses the order of the
  // keys.
  const std::string text = *readSmallFile(rig.own());
  EXPECT_LT(text.find("\"acceptedAt\""), text.find("\"documents\""));
  EXPECT_LT(text.find("\"TERMS-OF-SERVICE\""), text.find("\"THIRD-PARTY-NOTICES\""));
  EXPECT_LT(text.find("\"language\""), text.find("\"product\""));
  struct stat st {};
  ASSERT_EQ(::stat(rig.own().c_str(), &st), 0);
  // Readable and writable by the owner only; the record contains a user name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Withdrawing adds a time to the existing record and leaves what was agreed to, and when, as it
  // was.
  ASSERT_TRUE(Withdraw(rig.place));
  const json w = json::parse(*readSmallFile(rig.own()));
  EXPECT_EQ(w["documents"], j["documents"]);
  EXPECT_EQ(w["acceptedAt"], j["acceptedAt"]);
  EXPECT_TRUE(w.contains("withdrawnAt"));
  EXPECT_EQ(rig.status().reason, "withdrawn");
}

TEST(LegalStatus, WithdrawWithoutAgreementAndFailedSaves) {
  Rig rig;
  // C and POSIX name no language, so with all three variables set to them the record falls back to
  // "en".
  ScopedEnv lcAll("LC_ALL", "C");
  ScopedEnv lcMessages("LC_MESSAGES", "POSIX");
  ScopedEnv lang("LANG", "C");
  // With no earlier record, withdrawing creates one with no documents and an empty acceptance
  // time. The status then says "withdrawn", not "first", so the refusal is remembered.
  ASSERT_TRUE(Withdraw(rig.place));
  const json w = json::parse(*readSmallFile(rig.own()));
  EXPECT_EQ(w["documents"], json::object());
  EXPECT_EQ(w["language"], "en");
  EXPECT_EQ(w["product"], "pylon");
  EXPECT_EQ(w["acceptedAt"], "");
  EXPECT_EQ(rig.status().reason, "withdrawn");

  // A build missing a required document can never be agreed to.
  const DocSet partial({{"TERMS-OF-SERVICE", doc("3.0.1")}, {"PRIVACY-POLICY", doc("2.1.0")}});
  EXPECT_FALSE(Accept(rig.place, "4.20.57", partial));
  EXPECT_FALSE(Status(rig.place, partial).accepted);
  EXPECT_EQ(rig.status().reason, "withdrawn");  // the old record stays

  // A state directory that cannot be made: the error comes back, nothing is half-written.
  writeFile(rig.home.file("file"), "x");
  const Place blocked{.stateDir = rig.home.file("file") + "/state", .mainAppRecord = ""};
  EXPECT_FALSE(Accept(blocked, "4.20.57", rig.docs));
  EXPECT_FALSE(Withdraw(blocked));
}

TEST(LegalRecord, LanguageTagFromTheLocale) {
  struct Case {
    // The first value that is neither empty, C nor POSIX wins, in the order LC_ALL, LC_MESSAGES,
    // LANG. Everything from a dot or @ onwards is cut and each underscore becomes a hyphen, so
    // zh_Hant_TW.Big5 gives zh-Hant-TW. A dot at the very start cuts nothing, which is why .hidden
    // comes back whole. If no value is left, the answer is "en".
    const char *all, *messages, *lang, *want;
  } cases[] = {
      {"", "", "en_US.UTF-8", "en-US"},
      {"C", "", "fr_FR@euro", "fr-FR"},
      {"", "pt_BR", "de_DE", "pt-BR"},
      {"sr_RS@latin", "", "", "sr-RS"},
      {"", "", "C", "en"},
      {"POSIX", "C", "", "en"},
      {"", "", ".hidden", ".hidden"},
      {"zh_Hant_TW.Big5", "", "", "zh-Hant-TW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.all) + "|" + c.messages + "|" + c.lang);
    EXPECT_EQ(languageFrom(c.all, c.messages, c.lang), c.want);
  }
}

}  // namespace
}  // namespace core::legal
