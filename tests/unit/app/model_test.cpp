// The pure rules of the shell: folder names, status lines, heartbeat ages, clipboard
// descriptions.
#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/folders.hpp"
#include "app/uimodel.hpp"
#include "core/status/status.hpp"

namespace app {
namespace {

// The name is the last path component once trailing slashes are dropped, so "rel/x//" gives "x".
// When nothing usable is left, as with "/", "" or a final ".", the result is "Folder" and not the
// parent: "/a/." does not become "a".
TEST(Folders, DisplayNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"/home/u/Photos/", "Photos"},
                                                                  {"/home/u/Photos", "Photos"},
                                                                  {"/", "Folder"},
                                                                  {"", "Folder"},
                                                                  {"///", "Folder"},
                                                                  {"/a/.", "Folder"},
                                                                  {"rel/x//", "x"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(shareDisplayName(path), name) << path;
}

// The suffix counts up from 2 until no taken name matches. Suffixed candidates are compared
// without case too, so "Docs" against "docs" and "DOCS (2)" ends at "Docs (3)". The result keeps
// the spelling that was asked for, not the one already taken.
TEST(Folders, UniqueNamesIgnoreCaseAndKeepTheirOwn) {
  EXPECT_EQ(uniqueFolderName("Docs", {}), "Docs");
  EXPECT_EQ(uniqueFolderName("Docs", {"Docs"}), "Docs (2)");
  EXPECT_EQ(uniqueFolderName("Docs", {"Docs", "Docs (2)"}), "Docs (3)");
  EXPECT_EQ(uniqueFolderName("docs", {"DOCS"}), "docs (2)");
  EXPECT_EQ(uniqueFolderName("Docs", {"docs", "DOCS (2)"}), "Docs (3)");
}

TEST(Status, FirstMatchingRuleWins) {
  struct Case {
    bool connected, open, paused;
    int folders, devices;
    std::string word, line, summary;
  };
  // Several rows match more than one rule and so pin the order. Paused beats Connected although a
  // device is connected, Waiting beats Set up although there are no folders, and Set up beats
  // Offline although three devices are paired. Reordering the rules breaks these rows first.
  const std::vector<Case> cases = {
      {false, false, false, 0, 0, "Set up", "Add a folder to share, then Open to Connect", ""},
      {false, false, false, 1, 0, "Not paired yet", "Open to Connect to add your Mac", ""},
      {true, true, true, 1, 1, "Paused", "Sharing paused — your Mac can't connect", ""},
      {true, false, false, 1, 1, "Connected", "Connected to Studio",
       "Sharing 1 folder with Studio."},
      {true, false, false, 2, 1, "Connected", "Connected to Studio",
       "Sharing 2 folders with Studio."},
      {false, true, false, 0, 0, "Waiting", "Ready to connect — enter the code on your Mac", ""},
      {false, false, false, 0, 3, "Set up", "Add a folder to share, then Open to Connect", ""},
      {false, false, false, 1, 1, "Offline", "Paired, but not connected right now", ""},
  };
  for (const auto& c : cases) {
    auto st = core::ComputeStatus(c.connected, "Studio", c.open, c.paused, c.folders, c.devices);
    EXPECT_EQ(st.word, c.word);
    EXPECT_EQ(st.line, c.line);
    EXPECT_EQ(st.tone, c.word == "Connected" ? "ok" : "warn");
    // An empty summary in the table means the row does not check it, not that the summary must be
    // empty.
    if (!c.summary.empty()) EXPECT_EQ(st.summary, c.summary);
  }
}

// The ages sit on both sides of each change of unit, and units are cut, not rounded: 3599 seconds
// is 59m, and one second more is 1h. A time of 0 stands for no handshake and gives empty text, not
// a huge age.
TEST(Beat, AgeForms) {
  const int64_t now = 1'000'000;
  const std::vector<std::pair<int64_t, std::string>> cases = {{59, "last handshake 59s ago"},
                                                              {60, "last handshake 1m ago"},
                                                              {3599, "last handshake 59m ago"},
                                                              {3600, "last handshake 1h ago"}};
  for (const auto& [age, text] : cases) EXPECT_EQ(beatText(now - age, now), text);
  EXPECT_EQ(beatText(0, now), "");
}

TEST(Describe, ClipboardItems) {
  // Two names are listed in full, while four become the first name and a count of the rest, 4 - 1
  // = 3.
  EXPECT_EQ(describeClip("files", "", {"a.txt", "b.txt", "c.txt", "d.txt"}, false).text,
            "a.txt and 3 more");
  EXPECT_EQ(describeClip("files", "", {"a.txt", "b.txt"}, false).text, "a.txt, b.txt");
  EXPECT_EQ(describeClip("files", "", {}, false).text, "files");
  EXPECT_EQ(describeClip("files", "", {"a", "b"}, false).fileCount, 2);
  EXPECT_EQ(describeClip("image", "", {}, false).text, "an image");
  EXPECT_EQ(describeClip("text", "  hello \n", {}, false).text, "\u201chello\u201d");
  EXPECT_EQ(describeClip("text", "   ", {}, false).text, "text");
  // 48 characters, not bytes: the cut never splits a character.
  std::string longText;
  // In UTF-8 this letter takes two bytes, so the text is 120 bytes long and a cut at 48 bytes
  // would keep only 24 letters.
  for (int i = 0; i < 60; ++i) longText += "é";
  std::string want;
  for (int i = 0; i < 48; ++i) want += "é";
  EXPECT_EQ(describeClip("text", longText, {}, false).text, "\u201c" + want + "\u2026\u201d");
  // With the last argument true, only the kind may show: neither the text "secret" nor the file
  // name "x" can appear in the result.
  for (auto [kind, text] : std::vector<std::pair<std::string, std::string>>{
           {"text", "some text"}, {"image", "an image"}, {"files", "a file"}}) {
    EXPECT_EQ(describeClip(kind, "secret", {"x"}, true).text, text);
  }
}

}  // namespace
}  // namespace app
