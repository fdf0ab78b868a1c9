#include "core/webdav/keep_mod_time.hpp"

#include <gtest/gtest.h>

#include "core/webdav/xml.hpp"

namespace core::webdav {
namespace {

TEST(ParseUnix, AcceptsWholeSecondsWithinRange) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"plain", "1700000000", 1700000000},
      {"surrounding space", " \t1700000000\n", 1700000000},
      {"fraction cut", "1700000000.999", 1700000000},
      {"plus sign", "+42", 42},
      {"lowest", "1", 1},
      {"highest, 2100-01-01", "4102444800", 4102444800},
      {"zero", "0", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"one past 2100", "4102444801", std::nullopt},
      {"overflow", "99999999999999999999", std::nullopt},
      {"fraction only", ".5", std::nullopt},
      {"empty", "", std::nullopt},
      {"words", "soon", std::nullopt},
      {"trailing junk", "12abc", std::nullopt},
      {"two signs", "+-5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUnix(c.text), c.want);
  }
}

TEST(LastModifiedFromPropPatch, FirstDavLastModifiedDecides) {
  auto body = [](const std::string& props) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:X=\"urn:x\"><D:set>"
           "<D:prop>" +
           props + "</D:prop></D:set></D:propertyupdate>";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"set", body("<D:lastmodified>1600000000</D:lastmodified>"), 1600000000},
      {"after another property", body("<X:a>1</X:a><D:lastmodified>17.5</D:lastmodified>"), 17},
      {"other namespace ignored", body("<X:lastmodified>1600000000</X:lastmodified>"),
       std::nullopt},
      {"first decides even when invalid",
       body("<D:lastmodified>never</D:lastmodified><D:lastmodified>5</D:lastmodified>"),
       std::nullopt},
      {"any root element",
       "<r xmlns:D=\"DAV:\"><D:set><D:prop><D:lastmodified>9</D:lastmodified></D:prop></D:set></r>",
       9},
      {"remove is not set",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><D:lastmodified>9</D:lastmodified>"
       "</D:prop></D:remove></D:propertyupdate>",
       std::nullopt},
      {"not well-formed", "<D:propertyupdate xmlns:D=\"DAV:\"><D:set>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastModifiedFromPropPatch(c.body), c.want);
  }
}

TEST(XmlEscape, EscapesMarkupQuotesAndLineBreaks) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f\tg\nh\ri/é"),
            "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i/é");
  // A Linux file name may hold a bell or a Latin-1 byte; neither may reach a listing raw.
  // Overlong forms, surrogates and U+FFFE are not XML characters either: one U+FFFD per byte.
  std::string eight;
  for (int i = 0; i < 8; i++) eight += "\uFFFD";
  EXPECT_EQ(xmlEscape("a\x07" "b\xe9t\xc3\xa9"), "a\uFFFD" "b\uFFFDt\u00e9");
  EXPECT_EQ(xmlEscape("\xc0\xaf\xed\xa0\x80\xef\xbf\xbe"), eight);
}

TEST(XmlDocument, RefusesWhatIsNotNamespaceWellFormed) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "<a xmlns=\"urn:x\"><b/></a>", true},
      {"empty default namespace", "<a xmlns=\"\"/>", true},
      {"prefix bound to empty name", "<a xmlns:ns1=\"\"><ns1:b/></a>", false},
      {"undeclared prefix", "<x:a/>", false},
      {"unclosed", "<a>", false},
      {"document type", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlDocument::parse(c.text).has_value(), c.ok);
  }
}

TEST(SerializeElement, KeepsNamespacesSelfContained) {
  auto doc = XmlDocument::parse(
      "<r xmlns:a=\"urn:a\" xmlns=\"urn:d\"><a:p x=\"1&amp;\" a:y=\"2\"><child>t&lt;</child>"
      "<n xmlns=\"\">plain</n></a:p></r>");
  ASSERT_TRUE(doc);
  const std::string xml = serializeElement(firstElement(doc->root()));
  // The fragment alone must parse and mean the same thing.
  auto again = XmlDocument::parse(xml);
  ASSERT_TRUE(again) << xml;
  const xmlNode* p = again->root();
  EXPECT_TRUE(isElement(p, "urn:a", "p"));
  const xmlNode* child = firstElement(p);
  EXPECT_TRUE(isElement(child, "urn:d", "child"));
  EXPECT_EQ(textOf(child), "t<");
  EXPECT_TRUE(isElement(nextElement(child), "", "n"));
}

}  // namespace
}  // namespace core::webdav
