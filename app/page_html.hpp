// The window's page and the legal gate's page, each assembled into one self-contained HTML
// text from the page files built into the program: styles and scripts inlined, images as
// data: URLs, so the page makes no requests of its own. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The texts one assembly puts together.
struct PageParts {
  std::string_view html;                           // markup with the placeholders
  std::string css;                                 // replaces the first "__CSS__"
  std::string js;                                  // replaces the first "__JS__"
  std::string_view logo, wordmark, wordmarkWhite;  // PNG bytes
};

// Replaces the first "__CSS__", then the first "__JS__", then every "__LOGO__",
// "__WORDMARK__" and "__WORDMARK_WHITE__" with "data:image/png;base64," and the image.
std::string assemblePage(const PageParts& parts);

// The main window's page: index.html with style.css + legal.css and app.js + legal.js.
std::string HTML();

// The legal gate's page: legal.html with style.css + legal.css and legal.js + legal-gate.js.
std::string LegalHTML();

}  // namespace app
