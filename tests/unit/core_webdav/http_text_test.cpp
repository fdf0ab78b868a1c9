#include "core/webdav/http_text.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/webdav/xml.hpp"

namespace core::webdav {
namespace {

std::string libcDate(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(HttpDate, MatchesTheCalendarAcrossCenturies) {
  // Every 1 day, 1 hour, 1 minute and 1 second from 1601 to 2400: all weekdays, leap and
  // century years, before and after the epoch.
  for (int64_t t = -11644473600; t < 13569465600; t += 86400 + 3661) {
    ASSERT_EQ(httpDate(t), libcDate(t)) << t;
    ASSERT_EQ(parseHttpDate(httpDate(t)), t) << t;
  }
  const struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Thu, 01 Jan 1970 00:00:00 GMT"},  // year 10000
      {-62135596801, "Thu, 01 Jan 1970 00:00:00 GMT"},  // year 0
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.t), c.want) << c.t;
}

TEST(HttpText, EtagsAndHrefs) {
  EXPECT_EQ(makeEtag(0, 0), "\"0-0\"");
  EXPECT_EQ(makeEtag(1000, 1700000000), "\"6553f100-3e8\"");
  EXPECT_EQ(encodePath("/docs/a b/ä%#?x&y'(1).txt"), "/docs/a%20b/%C3%A4%25%23%3Fx&y'(1).txt");
  EXPECT_EQ(hrefFor("/docs/dir", true), "/docs/dir/");
  EXPECT_EQ(hrefFor("/", true), "/");
}

TEST(XmlEscape, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"tab\tnl\ncr\r", "tab&#x9;nl&#xA;cr&#xD;"},
      {"héllo ☃ 𝄞", "héllo ☃ 𝄞"},
      {std::string("nul\0x", 5), "nul\xef\xbf\xbdx"},
      {"bell\x07", "bell\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},                                    // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong "/"
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},  // surrogate
      {"&\xff&", "&amp;\xef\xbf\xbd&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core::webdav
