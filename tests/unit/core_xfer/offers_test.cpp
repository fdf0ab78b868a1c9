// The offer records: the text of "offers.json", what loading keeps, partial file names.
#include "core/xfer/offers.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Offers, FileTextIsAnIndentedArrayWithKeysInOrder) {
  const std::vector<persistedOffer> offers = {
      {"0123456789abcdef0123456789abcdef", "/home/u/a b.txt", "a b.txt", 12, false, 1700000000},
      {"fedcba9876543210fedcba9876543210", "/home/u/album", "album", 0, true, 1700000001},
  };
  EXPECT_EQ(encodeOffers(offers),
            "[\n"
            "  {\n"
            "    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "    \"path\": \"/home/u/a b.txt\",\n"
            "    \"name\": \"a b.txt\",\n"
            "    \"size\": 12,\n"
            "    \"isDir\": false,\n"
            "    \"at\": 1700000000\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"fedcba9876543210fedcba9876543210\",\n"
            "    \"path\": \"/home/u/album\",\n"
            "    \"name\": \"album\",\n"
            "    \"size\": 0,\n"
            "    \"isDir\": true,\n"
            "    \"at\": 1700000001\n"
            "  }\n"
            "]");
  EXPECT_EQ(encodeOffers({}), "[]");

  auto back = decodeOffers(encodeOffers(offers));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->skipped, 0u);
  ASSERT_EQ(back->offers.size(), 2u);
  EXPECT_EQ(back->offers[1].ID, offers[1].ID);
  EXPECT_EQ(back->offers[1].Path, offers[1].Path);
  EXPECT_TRUE(back->offers[1].IsDir);
  EXPECT_EQ(back->offers[0].Size, 12);
  EXPECT_EQ(back->offers[0].At, 1700000000);
}

TEST(Offers, DecodingLeavesOutWhatThisProgramNeverWrites) {
  const std::string good =
      R"({"id":"0123456789abcdef0123456789abcdef","path":"/p","name":"p","size":1,"isDir":false,"at":5})";
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
    size_t kept, skipped;
  } cases[] = {
      {"not json", "{oops", false, 0, 0},
      {"an object", "{}", false, 0, 0},
      {"empty array", "[]", true, 0, 0},
      {"one good", "[" + good + "]", true, 1, 0},
      {"upper-case id",
       R"([{"id":"0123456789ABCDEF0123456789ABCDEF","path":"/p","name":"p","size":1,"isDir":false,"at":5}])",
       true, 0, 1},
      {"short id", R"([{"id":"abc","path":"/p","name":"p","size":1,"isDir":false,"at":5}])", true,
       0, 1},
      {"size as text",
       R"([{"id":"0123456789abcdef0123456789abcdef","path":"/p","name":"p","size":"1","isDir":false,"at":5}])",
       true, 0, 1},
      {"missing at plus a good one",
       "[" + good +
           R"(,{"id":"0123456789abcdef0123456789abcdef","path":"/p","name":"p","size":1,"isDir":false}])",
       true, 1, 1},
      {"empty path",
       R"([{"id":"0123456789abcdef0123456789abcdef","path":"","name":"p","size":1,"isDir":false,"at":5}])",
       true, 0, 1},
      {"not an object", "[1]", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeOffers(c.text);
    ASSERT_EQ(bool(d), c.decodes);
    if (!d) continue;
    EXPECT_EQ(d->offers.size(), c.kept);
    EXPECT_EQ(d->skipped, c.skipped);
  }
}

TEST(Offers, LifetimeIsTwentyFourHours) {
  const auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  using std::chrono::seconds;
  EXPECT_FALSE(offerExpired(now - hours(20), now));
  EXPECT_FALSE(offerExpired(now - hours(24), now));
  EXPECT_TRUE(offerExpired(now - hours(24) - seconds(1), now));
  EXPECT_FALSE(offerExpired(now + hours(48), now));  // a clock set back keeps the offer
  EXPECT_EQ(unixSeconds(fromUnixSeconds(1700000000)), 1700000000);
}

TEST(Offers, PartialFileNames) {
  EXPECT_EQ(partialPath("/d/a.txt", "0123456789abcdef0123456789abcdef"),
            "/d/a.txt.0123456789abcdef.part");
  EXPECT_EQ(partialPath("/d/a.txt", "abc"), "/d/a.txt.abc.part");

  struct Case {
    const char* entry;
    bool partial;
  } cases[] = {
      {"a.txt.0123456789abcdef.part", true},
      {"a.txt..part", true},
      {"a.txt.x.y.part", true},
      {"a.txt.part", false},
      {"a.txt", false},
      {"a.txt.0123.partial", false},
      {"b.txt.0123.part", false},
      {"a.txtx.0123.part", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(isPartialOf(c.entry, "a.txt"), c.partial);
  }
}

TEST(Offers, FinalElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}, {"/", "/"}, {"", ""}, {"a//", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(finalElement(c.path), c.want);
  }
}

}  // namespace
}  // namespace core
