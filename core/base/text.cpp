#include "core/base/text.hpp"

namespace core {
namespace {

// The white space that Unicode defines, in UTF-8: ASCII, NEL, no-break space, and the
// separators of category Z that are spaces.
// clang-format off
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r",                // ASCII
    "\xc2\x85", "\xc2\xa0",                          // U+0085, U+00A0
    "\xe1\x9a\x80",                                  // U+1680
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",  // U+2000 to U+200A
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",  //
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",  //
    "\xe2\x80\x89", "\xe2\x80\x8a",                  //
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",  // U+2028, U+2029, U+202F
    "\xe2\x81\x9f", "\xe3\x80\x80",                  // U+205F, U+3000
};
// clang-format on

}  // namespace

std::string_view trimSpace(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (text.starts_with(sp)) {
        text.remove_prefix(sp.size());
        trimmed = true;
      }
      if (text.ends_with(sp)) {
        text.remove_suffix(sp.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string firstChars(std::string_view s, size_t n, bool& cut) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) {
        cut = true;
        return std::string(s.substr(0, i));
      }
      ++chars;
    }
  }
  cut = false;
  return std::string(s);
}

}  // namespace core
