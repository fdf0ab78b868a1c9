#include "core/webdav/if_header.hpp"

#include <gtest/gtest.h>

namespace core::webdav {
namespace {

TEST(ParseIfHeader, ReadsTaggedAndUntaggedLists) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<IfList> want;
  };
  const Case cases[] = {
      {"one token", "(<opaquelocktoken:a>)", {{"", {{false, false, "opaquelocktoken:a"}}}}},
      {"token and etag",
       "(<opaquelocktoken:a> [\"e1\"])",
       {{"", {{false, false, "opaquelocktoken:a"}, {false, true, "\"e1\""}}}}},
      {"two lists with Not",
       "(<urn:x>) (Not <DAV:no-lock> [W/\"e]2\"])",
       {{"", {{false, false, "urn:x"}}},
        {"", {{true, false, "DAV:no-lock"}, {false, true, "W/\"e]2\""}}}}},
      {"tagged",
       "<http://h/a> (<urn:x>) <http://h/b> ([\"e\"]) (<urn:y>)",
       {{"http://h/a", {{false, false, "urn:x"}}},
        {"http://h/b", {{false, true, "\"e\""}}},
        {"http://h/b", {{false, false, "urn:y"}}}}},
      {"lower-case not, extra space", "  ( not  <urn:x> )  ", {{"", {{true, false, "urn:x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseIfHeader(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIfHeader, RefusesBrokenGrammar) {
  const char* cases[] = {"",
                         "()",
                         "(<urn:x>",
                         "(<urn:x)",
                         "([\"e\")",
                         "(urn:x)",
                         "<http://h/a>",
                         "(<urn:x>) <http://h/a> (<urn:y>)",
                         "(<urn:x>) junk",
                         "(Not)"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseIfHeader(c).has_value());
  }
}

}  // namespace
}  // namespace core::webdav
