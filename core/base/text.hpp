// Small text helpers shared by every subsystem. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core {

// `text` without leading and trailing white space: ASCII white space and the Unicode space
// characters (NEL, no-break space, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), as typed codes, pasted folder names and error texts carry them.
std::string_view trimSpace(std::string_view text);

// `text` with the ASCII letters A to Z lower-cased; every other byte unchanged, so UTF-8
// stays valid and the result does not depend on the locale.
std::string asciiLower(std::string_view text);

// The first `n` characters of UTF-8 text (a character is a lead byte and its continuations,
// so no character is cut in two); `cut` tells whether anything was left out.
std::string firstChars(std::string_view text, size_t n, bool& cut);

}  // namespace core
