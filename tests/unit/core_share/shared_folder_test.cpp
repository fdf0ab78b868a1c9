#include "core/share/shared_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},         {"//", "/"},
      {"a/b/", "a/b"},    {"a//b", "a/b"},      {"a/./b/../c", "a/c"},
      {"/../x", "/x"},    {"/a/..", "/"},       {"../x", "../x"},   {"a/../..", ".."},
      {"../../a/..", "../.."}, {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(ResolveSharePath, MapsFirstElementToAShare) {
  const std::vector<SharedFolder> shares = {
      {"Docs", "/d1", true, nullptr}, {"Photos", "/p", false, nullptr},
      {"Docs", "/d2", true, nullptr}};
  struct Case {
    const char* path;
    bool backslashes;
    bool found;
    const char* sharePath;  // nullptr: the virtual root
    const char* inner;
  };
  const Case cases[] = {
      {"/", false, true, nullptr, ""},
      {"", false, true, nullptr, ""},
      {"/..", false, true, nullptr, ""},
      {"/Docs", false, true, "/d1", ""},
      {"Docs/", false, true, "/d1", ""},
      {"/Docs/a//b/", false, true, "/d1", "a/b"},
      {"/Docs/../Photos/x", false, true, "/p", "x"},
      {"/../../Docs/x/../y", false, true, "/d1", "y"},
      {"/docs", false, false, nullptr, ""},
      {"/Nope/x", false, false, nullptr, ""},
      {"\\Docs\\a", true, true, "/d1", "a"},
      {"/Docs\\a", false, false, nullptr, ""},
      {"/Docs/a\\..\\b", false, true, "/d1", "a\\..\\b"},
      {"/Docs/a\\..\\..\\..\\Photos", true, true, "/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = resolveSharePath(shares, c.path, c.backslashes);
    ASSERT_EQ(t.has_value(), c.found);
    if (!t) continue;
    if (c.sharePath == nullptr) {
      EXPECT_TRUE(t->isRoot());
    } else {
      ASSERT_FALSE(t->isRoot());
      EXPECT_EQ(t->share->path, c.sharePath);
    }
    EXPECT_EQ(t->inner, c.inner);
  }
}

TEST(FallbackShareName, FromThePath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"c:\\Users", "C drive"},
      {"  d:", "D drive"},
      {"/", "Shared folder"},
      {"", "Shared folder"},
      {"   ", "Shared folder"},
      {".", "Shared folder"},
      {"/a/.", "Shared folder"},
      {"/home/me/Pictures", "Pictures"},
      {"/home/me/Pictures///", "Pictures"},
      {"/home/me/Pictures\\", "Pictures"},
      {"/home/me/a\\b", "a\\b"},  // a backslash is part of a Linux file name
      {"relative", "relative"},
      {" /srv/Media\t", "Media"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fallbackShareName(c.path), c.want);
  }
}

TEST(NormalizeShares, NamesBecomeUniqueIgnoringCase) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;  // name, path
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"case clash", {{"Docs", "/a"}, {"docs", "/b"}}, {"Docs", "docs (2)"}},
      {"counter grows", {{"Photos", "/a"}, {"Photos", "/b"}, {"PHOTOS", "/c"}},
       {"Photos", "Photos (2)", "PHOTOS (3)"}},
      {"counted name already taken",
       {{"Photos (2)", "/a"}, {"Photos", "/b"}, {"photos", "/c"}},
       {"Photos (2)", "Photos", "photos (3)"}},
      {"trimmed", {{" \t/:Work\\:/ ", "/w"}}, {"Work"}},
      {"unicode blanks", {{"\xc2\xa0Work\xe3\x80\x80", "/w"}}, {"Work"}},
      {"empty falls back", {{"", "/"}, {" / ", "/home/me/Music"}, {":", "e:\\x"}},
       {"Shared folder", "Music", "E drive"}},
      {"fallback clashes too", {{"Music", "/a"}, {"", "/b/music"}}, {"Music", "music (2)"}},
      {"other scripts", {{"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe", "/a"},
                         {"\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe", "/b"}},
       {"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe", "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe (2)"}},
      {"not utf-8", {{"a\xff", "/a"}, {"A\xff", "/b"}}, {"a\xff", "A\xff (2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedFolder> in;
    for (size_t i = 0; i < c.in.size(); ++i) {
      in.push_back({c.in[i].first, c.in[i].second, i % 2 == 0, nullptr});
    }
    auto out = normalizeShares(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].name, c.want[i]);
      EXPECT_EQ(out[i].path, in[i].path);
      EXPECT_EQ(out[i].readWrite, in[i].readWrite);
    }
  }
  auto src = newOSSource("/");
  auto out = normalizeShares({{"x", "/", false, src}});
  EXPECT_EQ(out[0].source, src);
  EXPECT_EQ(sourceOf(out[0]), src);
  EXPECT_NE(sourceOf({"y", "/", false, nullptr}), nullptr);
}

}  // namespace
}  // namespace core
