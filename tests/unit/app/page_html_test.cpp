/*
 * Checks how a page is put together from its HTML, style, script and images, first with tiny
 * made-up parts and then with the built-in pages. The small case compares the whole result, which
 * fixes which placeholders are replaced and in what order. The built-in case looks for leftovers,
 * for the inlined files and for outside addresses.
 */
#include "app/page_html.hpp"

#include <gtest/gtest.h>

#include "app/webui_files.hpp"

namespace app {
namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageHtml, ReplacesTheFirstStyleAndScriptAndEveryImage) {
  // The logo placeholder inside the script must be filled as well, so the script has to go in
  // before the images are replaced. The second style and script placeholders are plain page text
  // and must survive.
  PageParts parts{
      .html =
          "<style>__CSS__</style>__CSS__<script>__JS__</script>__JS__"
          "<img src=\"__LOGO__\"><img src=\"__LOGO__\">"
          "<img src=\"__WORDMARK__\"><img src=\"__WORDMARK_WHITE__\"><img src=\"__WORDMARK__\">",
      .css = "body{}",
      .js = "go(\"__LOGO__\")",
      .logo = "\x89PNG",
      .wordmark = "ab",
      .wordmarkWhite = "abc"};
  std::string page = assemblePage(parts);
  EXPECT_EQ(
      page,
      "<style>body{}</style>__CSS__<script>go(\"data:image/png;base64,iVBORw==\")</script>__JS__"
      "<img src=\"data:image/png;base64,iVBORw==\"><img src=\"data:image/png;base64,iVBORw==\">"
      "<img src=\"data:image/png;base64,YWI=\"><img src=\"data:image/png;base64,YWJj\">"
      "<img src=\"data:image/png;base64,YWI=\">");
}

TEST(PageHtml, BuiltInPagesAreWholeAndSelfContained) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string_view> inlined;
  };
  const Case cases[] = {
      {"main window",
       HTML(),
       {webuiFile("style.css"), webuiFile("legal.css"), webuiFile("app.js"),
        webuiFile("legal.js")}},
      {"legal gate",
       LegalHTML(),
       {webuiFile("style.css"), webuiFile("legal.css"), webuiFile("legal.js"),
        webuiFile("legal-gate.js")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto placeholder :
         {"__CSS__", "__JS__", "__LOGO__", "__WORDMARK__", "__WORDMARK_WHITE__"}) {
      EXPECT_EQ(count(c.page, placeholder), 0u) << placeholder;
    }
    for (auto file : c.inlined) {
      // Searching for an empty string succeeds at position 0, so an empty file would pass the next
      // check without being in the page.
      ASSERT_FALSE(file.empty());
      EXPECT_NE(c.page.find(file), std::string::npos);
    }
    EXPECT_GE(count(c.page, "src=\"data:image/png;base64,iVBORw0KGgo"), 2u);
    // Nothing the page loads comes from elsewhere.
    EXPECT_EQ(count(c.page, "src=\"http"), 0u);
    EXPECT_EQ(count(c.page, "href=\"http"), 0u);
  }
}

}  // namespace
}  // namespace app
