#include "core/base/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace core {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Widths and precisions above this are treated as a broken format rather than honoured,
// so a stray "%999999999d" cannot make us allocate gigabytes.
constexpr int kMaxWidth = 1000000;

constexpr char32_t kRuneError = 0xFFFD;

// The flags, width and precision of one verb.
struct FormatSpec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  bool hasWidth = false;
  bool hasPrec = false;
  int width = 0;
  int prec = 0;
};

// Strict UTF-8 decoding: overlong forms, surrogates and values above U+10FFFF are
// invalid. An invalid sequence yields kRuneError with a length of one byte, so callers
// can tell it from a genuine U+FFFD (three bytes).
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return kRuneError;
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return kRuneError;
    if (b0 == 0xE0 && c1 < 0x20) return kRuneError;   // overlong
    if (b0 == 0xED && c1 >= 0x20) return kRuneError;  // surrogate
    const int c2 = cont(2);
    if (c2 < 0) return kRuneError;
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return kRuneError;
    if (b0 == 0xF0 && c1 < 0x10) return kRuneError;   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return kRuneError;  // above U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return kRuneError;
    const int c3 = cont(3);
    if (c3 < 0) return kRuneError;
    *len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
  }
  return kRuneError;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    decodeRune(s, i, &len);
    i += len;
  }
  return n;
}

// The first `runes` characters of s.
std::string_view truncateRunes(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < runes; ++n) {
    size_t len;
    decodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

// Characters a reader cannot see or that change how the rest of the line is shown:
// controls, format characters (zero-width and bidirectional marks among them), spaces
// other than U+0020, line and paragraph separators, private-use characters and
// noncharacters. A peer-supplied name that contains one is made visible by %q.
// Unassigned code points are not listed; they are kept as they are.
bool isInvisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF in every plane
  size_t lo = 0, hi = std::size(kRanges);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (r < kRanges[mid].lo) {
      hi = mid;
    } else if (r > kRanges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == char32_t(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r >= 0x20 && r != 0x7F && !isInvisible(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    appendHexDigits(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII is by far the common case; copy it in runs.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    size_t len;
    const char32_t r = decodeRune(s, i, &len);
    if (r == kRuneError && len == 1) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, r, '"');
    }
    i += len;
  }
  out.push_back('"');
}

// The shape of a Go single-quoted character literal, as %q renders an integer.
void appendQuotedRune(std::string& out, uint64_t v) {
  char32_t r = v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v);
  if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
  out.push_back('\'');
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
}

void appendDuration(std::string& out, Duration d) {
  // Built right to left in a fixed buffer; the longest text is
  // "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  size_t w = buf.size();
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  auto putInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Writes the last `prec` decimal digits of u as a fraction without trailing zeros
  // (and without the point when all are zero), leaving the integer part in u.
  auto putFrac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };

  constexpr uint64_t kSecond = 1000000000;
  buf[--w] = 's';
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.5ms, 999µs, 12ns.
    int prec;
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is U+00B5, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    putFrac(prec);
    putInt(u);
  } else {
    putFrac(9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(u % 60);
      u /= 60;
      // Hours are the largest unit, since days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        putInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf.data() + w, buf.size() - w);
}

void appendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Pads `text` to the width, on the left with spaces (zeros with the '0' flag) or, with
// '-', on the right with spaces.
void appendPadded(std::string& out, std::string_view text, const FormatSpec& sp) {
  if (!sp.hasWidth) {
    out.append(text);
    return;
  }
  const size_t n = runeCount(text);
  const size_t pad = static_cast<size_t>(sp.width) > n ? static_cast<size_t>(sp.width) - n : 0;
  if (sp.minus) {
    out.append(text);
    appendPadding(out, pad, ' ');
  } else {
    appendPadding(out, pad, sp.zero ? '0' : ' ');
    out.append(text);
  }
}

FormatSpec withoutZero(FormatSpec sp) {
  sp.zero = false;
  return sp;
}

// Integers in base 10 or 16. Zero padding ("%06d") is done as a precision so the sign
// stays in front of the zeros; an explicit precision turns zero padding off.
void appendInteger(std::string& out, uint64_t u, bool negative, int base, bool upper,
                   const FormatSpec& sp) {
  if (sp.hasPrec && sp.prec == 0 && u == 0) {
    // "%.0d" of zero prints nothing but still pads.
    appendPadded(out, "", withoutZero(sp));
    return;
  }
  int prec = 0;
  if (sp.hasPrec) {
    prec = sp.prec;
  } else if (sp.zero && sp.hasWidth && !sp.minus) {
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  std::array<char, 24> digits;
  size_t nd = 0;
  const char* table = upper ? kUpperHex : kLowerHex;
  do {
    digits[nd++] = table[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u > 0);

  std::string text;
  text.reserve(nd + static_cast<size_t>(prec > 0 ? prec : 0) + 3);
  if (negative) {
    text.push_back('-');
  } else if (sp.plus) {
    text.push_back('+');
  } else if (sp.space) {
    text.push_back(' ');
  }
  if (sp.sharp && base == 16) text += upper ? "0X" : "0x";
  if (prec > static_cast<int>(nd)) text.append(static_cast<size_t>(prec) - nd, '0');
  while (nd > 0) text.push_back(digits[--nd]);
  appendPadded(out, text, withoutZero(sp));
}

void appendSigned(std::string& out, int64_t v, int base, bool upper, const FormatSpec& sp) {
  const bool neg = v < 0;
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  appendInteger(out, u, neg, base, upper, sp);
}

// A number whose text starts with its sign: zero padding goes between sign and digits.
void appendSignedNumber(std::string& out, std::string_view text, bool finite,
                        const FormatSpec& sp) {
  if (finite && sp.zero && sp.hasWidth && !sp.minus && !text.empty() &&
      static_cast<size_t>(sp.width) > text.size()) {
    size_t signLen = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    out.append(text.substr(0, signLen));
    appendPadding(out, static_cast<size_t>(sp.width) - text.size(), '0');
    out.append(text.substr(signLen));
    return;
  }
  appendPadded(out, text, finite ? sp : withoutZero(sp));
}

// The shortest text that reads back as the same double, laid out as Go's %v does.
std::string shortestDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  // The scientific form gives the decimal exponent of the shortest digits.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The exponent form is used below 1e-4 and from 1e6 up: 123456 but 1.234567e+06.
  if (exp < -4 || exp >= 6) return std::string(sci);
  res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
}

void appendDouble(std::string& out, double v, char verb, const FormatSpec& sp) {
  std::string text;
  const bool finite = std::isfinite(v);
  if (verb == 'f' || verb == 'F') {
    if (!finite) {
      text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    } else {
      const int prec = sp.hasPrec ? sp.prec : 6;
      // A fixed form of a large double with a huge precision is long; size the buffer.
      text.resize(static_cast<size_t>(prec) + 320);
      auto res =
          std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed, prec);
      text.resize(res.ec == std::errc() ? static_cast<size_t>(res.ptr - text.data()) : 0);
    }
  } else if (sp.hasPrec && finite) {
    std::array<char, 128> buf;
    const int prec = sp.prec == 0 ? 1 : std::min(sp.prec, 100);
    auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, prec);
    text.assign(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  } else {
    text = shortestDouble(v);
  }
  // Infinities carry their sign; NaN and positive numbers get one only when asked.
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  if (!hasSign && !std::isnan(v)) {
    if (sp.plus) {
      text.insert(text.begin(), '+');
    } else if (sp.space) {
      text.insert(text.begin(), ' ');
    }
  } else if (std::isnan(v) && (sp.plus || sp.space)) {
    text.insert(text.begin(), sp.plus ? '+' : ' ');
  }
  appendSignedNumber(out, text, finite, sp);
}

// Hex of text bytes; "% x" separates the bytes and "%#x" prefixes 0x.
void appendHexText(std::string& out, std::string_view s, bool upper, const FormatSpec& sp) {
  const char* table = upper ? kUpperHex : kLowerHex;
  const char* prefix = upper ? "0X" : "0x";
  std::string text;
  text.reserve(s.size() * (sp.space ? 5 : 2) + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) text.push_back(' ');
    if (sp.sharp && (sp.space || i == 0)) text += prefix;
    const auto c = static_cast<unsigned char>(s[i]);
    text.push_back(table[c >> 4]);
    text.push_back(table[c & 0xF]);
  }
  appendPadded(out, text, sp);
}

void appendText(std::string& out, std::string_view s, char verb, const FormatSpec& sp) {
  if (sp.hasPrec) s = truncateRunes(s, static_cast<size_t>(sp.prec));
  if (verb == 'q') {
    if (!sp.hasWidth) {
      appendQuoted(out, s);
      return;
    }
    std::string q;
    appendQuoted(q, s);
    appendPadded(out, q, sp);
  } else if (verb == 'x' || verb == 'X') {
    appendHexText(out, s, verb == 'X', sp);
  } else {
    appendPadded(out, s, sp);
  }
}

const char* typeName(const FmtArg::Value& v);

void render(std::string& out, const FmtArg& arg, char32_t verb, const FormatSpec& sp);

// "%!d(string=abc)": the verb does not fit the value.
void appendBadVerb(std::string& out, const FmtArg& arg, char32_t verb) {
  out += "%!";
  appendRune(out, verb);
  out.push_back('(');
  if (std::holds_alternative<std::monostate>(arg.value())) {
    out += "<nil>";
  } else {
    out += typeName(arg.value());
    out.push_back('=');
    render(out, arg, 'v', FormatSpec{});
  }
  out.push_back(')');
}

const char* typeName(const FmtArg::Value& v) {
  struct Names {
    const char* operator()(std::monostate) const { return "<nil>"; }
    const char* operator()(const std::string&) const { return "string"; }
    const char* operator()(int64_t) const { return "int"; }
    const char* operator()(uint64_t) const { return "uint"; }
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(double) const { return "float64"; }
    const char* operator()(Duration) const { return "time.Duration"; }
    const char* operator()(const FmtArg::ErrorText&) const { return "error"; }
    const char* operator()(const FmtArg::List& l) const {
      // A list whose items share one type is named after it, as a typed slice is.
      if (l.items.empty()) return "[]interface {}";
      const size_t kind = l.items.front().value().index();
      for (const auto& item : l.items) {
        if (item.value().index() != kind) return "[]interface {}";
      }
      switch (kind) {
        case 1:
          return "[]string";
        case 2:
          return "[]int";
        case 3:
          return "[]uint";
        case 4:
          return "[]bool";
        case 5:
          return "[]float64";
        case 6:
          return "[]time.Duration";
        case 7:
          return "[]error";
        default:
          return "[]interface {}";
      }
    }
  };
  return std::visit(Names{}, v);
}

void render(std::string& out, const FmtArg& arg, char32_t verb, const FormatSpec& sp) {
  const FmtArg::Value& value = arg.value();
  switch (value.index()) {
    case 0:  // nil
      if (verb == 'v') {
        appendPadded(out, "<nil>", sp);
        return;
      }
      break;
    case 1: {  // string
      const auto& s = std::get<std::string>(value);
      if (verb == 's' || verb == 'v' || verb == 'q' || verb == 'x' || verb == 'X') {
        appendText(out, s, static_cast<char>(verb), sp);
        return;
      }
      break;
    }
    case 2: {  // int64
      const int64_t v = std::get<int64_t>(value);
      switch (verb) {
        case 'd':
        case 'v':
          appendSigned(out, v, 10, false, sp);
          return;
        case 'x':
          appendSigned(out, v, 16, false, sp);
          return;
        case 'X':
          appendSigned(out, v, 16, true, sp);
          return;
        case 'q': {
          std::string q;
          appendQuotedRune(q, static_cast<uint64_t>(v));
          appendPadded(out, q, sp);
          return;
        }
        default:
          break;
      }
      break;
    }
    case 3: {  // uint64
      const uint64_t v = std::get<uint64_t>(value);
      switch (verb) {
        case 'd':
        case 'v':
          appendInteger(out, v, false, 10, false, sp);
          return;
        case 'x':
          appendInteger(out, v, false, 16, false, sp);
          return;
        case 'X':
          appendInteger(out, v, false, 16, true, sp);
          return;
        case 'q': {
          std::string q;
          appendQuotedRune(q, v);
          appendPadded(out, q, sp);
          return;
        }
        default:
          break;
      }
      break;
    }
    case 4:  // bool
      if (verb == 'v' || verb == 't') {
        appendPadded(out, std::get<bool>(value) ? "true" : "false", sp);
        return;
      }
      break;
    case 5:  // double
      if (verb == 'v' || verb == 'f' || verb == 'F') {
        appendDouble(out, std::get<double>(value), static_cast<char>(verb), sp);
        return;
      }
      break;
    case 6: {  // duration: a count of nanoseconds for %d, its text form otherwise
      const Duration d = std::get<Duration>(value);
      switch (verb) {
        case 'd':
          appendSigned(out, d.count(), 10, false, sp);
          return;
        case 'x':
        case 'X':
        case 's':
        case 'v':
        case 'q': {
          std::string text;
          appendDuration(text, d);
          appendText(out, text, static_cast<char>(verb), sp);
          return;
        }
        default:
          break;
      }
      break;
    }
    case 7: {  // error
      const auto& text = std::get<FmtArg::ErrorText>(value).text;
      if (verb == 's' || verb == 'v' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        appendText(out, text, static_cast<char>(verb), sp);
        return;
      }
      break;
    }
    case 8: {  // list: the verb applies to every item
      if (verb == 'w') break;
      const auto& items = std::get<FmtArg::List>(value).items;
      out.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(' ');
        render(out, items[i], verb, sp);
      }
      out.push_back(']');
      return;
    }
    default:
      break;
  }
  appendBadVerb(out, arg, verb);
}

// Parses a decimal number at format[i]; false when there is none or it is absurdly large.
bool parseNumber(std::string_view format, size_t& i, int& num) {
  num = 0;
  const size_t start = i;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (num > kMaxWidth) return false;
    num = num * 10 + (format[i] - '0');
    ++i;
  }
  return i > start;
}

// A width or precision taken from the argument list ("%*d").
bool intFromArg(const FmtArg* args, size_t argc, size_t& next, int& num) {
  if (next >= argc) return false;
  const auto& v = args[next++].value();
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (*i > kMaxWidth || *i < -kMaxWidth) return false;
    num = static_cast<int>(*i);
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(kMaxWidth)) return false;
    num = static_cast<int>(*u);
    return true;
  }
  return false;
}

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<FmtArg> args) {
  const FmtArg* argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  std::string out;
  out.reserve(format.size() + argc * 16);

  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    FormatSpec sp;
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // zero padding only on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }

    if (i < n && format[i] == '*') {
      ++i;
      sp.hasWidth = intFromArg(argv, argc, next, sp.width);
      if (!sp.hasWidth) {
        out += "%!(BADWIDTH)";
      } else if (sp.width < 0) {
        sp.width = -sp.width;
        sp.minus = true;
        sp.zero = false;
      }
    } else if (i < n && format[i] >= '0' && format[i] <= '9') {
      if (!parseNumber(format, i, sp.width)) {
        i = n;  // an absurd width: give up on the rest of the format
      } else {
        sp.hasWidth = true;
      }
    }

    if (i < n && format[i] == '.') {
      ++i;
      sp.hasPrec = true;
      if (i < n && format[i] == '*') {
        ++i;
        sp.hasPrec = intFromArg(argv, argc, next, sp.prec);
        if (sp.hasPrec && sp.prec < 0) {
          sp.hasPrec = false;
          sp.prec = 0;
        }
        if (!sp.hasPrec) out += "%!(BADPREC)";
      } else if (i < n && format[i] >= '0' && format[i] <= '9') {
        if (!parseNumber(format, i, sp.prec)) {
          i = n;
        }
      }
    }

    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    size_t verbLen;
    char32_t verb = decodeRune(format, i, &verbLen);
    i += verbLen;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= argc) {
      out += "%!";
      appendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    render(out, argv[next++], verb, sp);
  }

  if (next < argc) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < argc; ++k) {
      if (k > next) out += ", ";
      if (std::holds_alternative<std::monostate>(argv[k].value())) {
        out += "<nil>";
      } else {
        out += typeName(argv[k].value());
        out.push_back('=');
        render(out, argv[k], 'v', FormatSpec{});
      }
    }
    out.push_back(')');
  }
  return out;
}

std::string formatDuration(Duration d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace core
