/*
 * Turns the built-in page files into one HTML text by replacing placeholders in a copy of the
 * markup. Both pages go through assemblePage() and differ in the files they hand it. The order of
 * the replacements matters, because each one searches the text that the previous ones produced.
 */
#include "app/page_html.hpp"

#include "app/webui_files.hpp"
#include "p2p/base/encoding.hpp"

namespace app {

namespace {

std::string dataUrl(std::string_view png) {
  return "data:image/png;base64," + p2p::base64Encode(p2p::asBytes(png));
}

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  // A missing placeholder leaves the text as it was.
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The line break keeps the end of `a`, for example a line comment, from swallowing the start of
// `b`.
std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '\n';
  s += b;
  return s;
}

}  // namespace

std::string assemblePage(const PageParts& parts) {
  std::string text(parts.html);
  replaceFirst(text, "__CSS__", parts.css);
  // This search also covers the inlined styles, so a "__JS__" in them would be taken before a
  // later one in the markup.
  replaceFirst(text, "__JS__", parts.js);
  // Images last and everywhere, the inlined styles and scripts included. Neither image
  // placeholder is part of another ("__WORDMARK_" is followed by "WHITE" or "_").
  replaceAll(text, "__LOGO__", dataUrl(parts.logo));
  replaceAll(text, "__WORDMARK__", dataUrl(parts.wordmark));
  replaceAll(text, "__WORDMARK_WHITE__", dataUrl(parts.wordmarkWhite));
  return text;
}

std::string HTML() {
  return assemblePage({.html = webuiFile("index.html"),
                       .css = joined(webuiFile("style.css"), webuiFile("legal.css")),
                       .js = joined(webuiFile("app.js"), webuiFile("legal.js")),
                       .logo = webuiFile("logo.png"),
                       .wordmark = webuiFile("wordmark.png"),
                       .wordmarkWhite = webuiFile("wordmark-white.png")});
}

std::string LegalHTML() {
  return assemblePage({.html = webuiFile("legal.html"),
                       .css = joined(webuiFile("style.css"), webuiFile("legal.css")),
                       .js = joined(webuiFile("legal.js"), webuiFile("legal-gate.js")),
                       .logo = {},
                       .wordmark = webuiFile("wordmark.png"),
                       .wordmarkWhite = webuiFile("wordmark-white.png")});
}

}  // namespace app
