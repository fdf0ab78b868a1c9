/*
 * Compares the text made by the printf-style formatter, the duration printer and the text quoter
 * with fixed expected strings. Each test builds a table of cases and passes it to a shared
 * checker. The formatting happens while the table is being built, so a crash or exception in it
 * comes before the first comparison and is not tied to a case name. The cases share no state, so
 * they can be added or reordered freely.
 */
#include "core/base/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// The result is stored as an owned string, while the expected text is only a view and must point
// to something that outlives the table, such as a string literal.
struct Case {
  const char* name;
  std::string got;
  std::string_view want;
};

// Uses EXPECT and a trace with the case name, so one mismatch doesn't hide the ones after it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Every expected text below is what Go's fmt, strconv and time packages print for the
// same value, so log lines read the same as those of the other products.
TEST(Format, DurationsLikeGo) {
  // Below a second the largest fitting unit is used with a fraction: 1500ns is 1.5µs. From a
  // minute up the smaller units stay even when zero, as in 2m0s. 9450s splits into 2 × 3600 + 37 ×
  // 60 + 30, giving 2h37m30s. The most negative value has no positive counterpart in 64 bits, so
  // it can't simply be negated before printing; its last digit is 8 where the largest value ends
  // in 7.
  check({
      {"zero", formatDuration(0s), "0s"},
      {"one ns", formatDuration(1ns), "1ns"},
      {"micro", formatDuration(999us), "999µs"},
      {"fractional micro", formatDuration(1500ns), "1.5µs"},
      {"milli", formatDuration(250ms), "250ms"},
      {"fractional second", formatDuration(1500ms), "1.5s"},
      {"second", formatDuration(1s), "1s"},
      {"minutes keep seconds", formatDuration(2min), "2m0s"},
      {"hours keep the rest", formatDuration(1h), "1h0m0s"},
      {"mixed", formatDuration(9450s), "2h37m30s"},
      {"mixed with fraction", formatDuration(61001ms), "1m1.001s"},
      {"negative", formatDuration(-3s), "-3s"},
      {"negative small", formatDuration(-1500us), "-1.5ms"},
      {"most negative", formatDuration(Duration(std::numeric_limits<int64_t>::min())),
       "-2562047h47m16.854775808s"},
      {"largest", formatDuration(Duration::max()), "2562047h47m16.854775807s"},
      {"%v", formatf("%v", 30s), "30s"},
      {"%s", formatf("%s", 2h + 37min + 30s), "2h37m30s"},
      {"%d is nanoseconds", formatf("%d", 3s), "3000000000"},
      {"%q", formatf("%q", 3s), "\"3s\""},
      {"list", formatf("%v", std::vector<Duration>{1s, 2min}), "[1s 2m0s]"},
  });
}

TEST(Format, ValuesLikeGo) {
  const p2p::Error boom(p2p::ErrorKind::kInternal, "boom");
  // Added as doubles, 0.1 and 0.2 give 0.30000000000000004, so the case shows that %v prints
  // enough digits to read the same value back.
  const double tenth = 0.1;
  // %v switches to an exponent from 1e+06 up and below 0.0001: 123456 stays plain while 123456789
  // becomes 1.23456789e+08. Fixed precision rounds exact ties to the even digit, so 2.25 gives 2.2
  // and 2.5 gives 2. A default FmtArg is nil, which %v prints as <nil> and %s and %w report as a
  // mistake. A verb given a list applies to each item, and hex of text goes byte by byte.
  check({
      {"text and numbers", formatf("%s|%v|%d|%v", "abc", "def", 42, -7), "abc|def|42|-7"},
      {"booleans", formatf("%v %v %t", true, false, true), "true false true"},
      {"int64 min", formatf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", formatf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"percent", formatf("100%% of %d", 3), "100% of 3"},
      {"no verbs", formatf("plain → text"), "plain → text"},
      {"list", formatf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {"empty list", formatf("%v", std::vector<std::string>{}), "[]"},
      {"nested list", formatf("%v", std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}),
       "[[a b] [c]]"},
      {"verb applies to items", formatf("%q", std::vector<std::string>{"a b", "c"}),
       "[\"a b\" \"c\"]"},
      {"mixed list", formatf("%v", std::vector<FmtArg>{1, "a", FmtArg()}), "[1 a <nil>]"},
      {"error", formatf("%s %v %w %q", boom, boom, boom, boom), "boom boom boom \"boom\""},
      {"nil %v", formatf("%v", FmtArg()), "<nil>"},
      {"nil %s", formatf("%s", FmtArg()), "%!s(<nil>)"},
      {"nil %w", formatf("x %w", FmtArg()), "x %!w(<nil>)"},
      {"float", formatf("%v %v %v", 1.5, 3.0, tenth + 0.2), "1.5 3 0.30000000000000004"},
      {"float exponent", formatf("%v %v %v %v", 1e6, 123456.0, 123456789.0, 2e-5),
       "1e+06 123456 1.23456789e+08 2e-05"},
      {"float small fixed", formatf("%v %v", 0.0001, 5e-324), "0.0001 5e-324"},
      {"float special", formatf("%v %v %v %v", std::nan(""), HUGE_VAL, -HUGE_VAL, -0.0),
       "NaN +Inf -Inf -0"},
      {"fixed", formatf("%.1f|%f|%.0f|%+.2f", 2.25, 1.0, 2.5, 3.14159), "2.2|1.000000|2|+3.14"},
      {"hex", formatf("%x|%X|%#x|%x|%x|% x", 255, 255, 255, -255, "hi", "ab"),
       "ff|FF|0xff|-ff|6869|61 62"},
      {"int as rune", formatf("%q %q", 42, 0x1F600), "'*' '😀'"},
  });
}

TEST(Format, WidthAndFlags) {
  // Width includes the sign: %06d of -42 is a minus and five digits. It counts characters, not
  // bytes: "héllo" has five characters in six bytes, so %6s still adds one space. Precision on an
  // integer sets the least number of digits, and %.0d of 0 prints nothing. A star takes the width
  // or precision from the argument before the value, so %-*d with 4 and 2 gives 2 and three
  // spaces. In a list each item is padded, not the list as a whole.
  check({
      {"zero padded", formatf("%06d", 42), "000042"},
      {"zero padded negative", formatf("%06d", -42), "-00042"},
      {"zero flag ignored on the right", formatf("%-06d|", 42), "42    |"},
      {"plus", formatf("%+d %+05d % 05d", 5, 42, 42), "+5 +0042  0042"},
      {"precision of ints", formatf("%.3d|%.0d|", 7, 0), "007||"},
      {"right aligned", formatf("%5s|", "ab"), "   ab|"},
      {"left aligned", formatf("%-5s|", "ab"), "ab   |"},
      {"width counts characters", formatf("%6s|", "héllo"), " héllo|"},
      {"precision cuts characters", formatf("%.2s|%5.1s|", "héllo", "héllo"), "hé|    h|"},
      {"quoted with width", formatf("%-4q|", "a"), "\"a\" |"},
      {"zero padded text", formatf("%05s", "ab"), "000ab"},
      {"width from argument", formatf("%*d|%-*d|%.*s", 5, 1, 4, 2, 2, "abcdef"), "    1|2   |ab"},
      {"float width", formatf("%6.2f|%06.2f|%05v", 1.5, -1.5, -1.5), "  1.50|-01.50|-01.5"},
      {"list items padded", formatf("%5v", std::vector<int>{1, 2}), "[    1     2]"},
      {"bool width", formatf("%5t", true), " true"},
  });
}

TEST(Format, QuoteEscapesLikeGo) {
  check({
      {"empty", quoteText(""), "\"\""},
      {"c escapes", quoteText("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")"},
      {"controls", quoteText(std::string("\x00\x01\a\b\f\v\x1b\x7f", 8)),
       R"("\x00\x01\a\b\f\v\x1b\x7f")"},
      {"printable unicode kept", quoteText("€😀\xEF\xBF\xBD"), "\"€😀\xEF\xBF\xBD\""},
      {"invisible unicode escaped", quoteText("\u00a0\u200b\u202e\u0085\u2028\u0600\ufdd0\ue000"),
       R"("\u00a0\u200b\u202e\u0085\u2028\u0600\ufdd0\ue000")"},
      {"astral invisible", quoteText("\U000F0000\U000E0041\U0010FFFE"),
       R"("\U000f0000\U000e0041\U0010fffe")"},
      // Overlong, surrogate and above-U+10FFFF encodings are bytes, not characters.
      {"invalid utf-8", quoteText("\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80ok"),
       R"("\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80ok")"},
      {"truncated sequence", quoteText("a\xe2\x82"), R"("a\xe2\x82")"},
      {"via %q", formatf("name=%q", "x\ny"), R"(name="x\ny")"},
  });
}

TEST(Format, MistakesRenderLikeGo) {
  // A mistake in the format never throws; it shows up in the text where it happened. An unknown
  // verb still uses up its argument, so in "%z %!" the second verb gets 2. A bad star argument is
  // used up as well and the value after it printed normally: "x" as width gives the BADWIDTH mark,
  // then 1. The refused huge width uses no argument, so the 1 is reported as extra.
  check({
      {"missing", formatf("%d %s", 1), "1 %!s(MISSING)"},
      {"extra", formatf("%d", 1, "a", FmtArg(), std::vector<std::string>{"b"}),
       "1%!(EXTRA string=a, <nil>, []string=[b])"},
      {"wrong type string", formatf("%d", "x"), "%!d(string=x)"},
      {"wrong type int", formatf("%s", 1), "%!s(int=1)"},
      {"wrong type bool", formatf("%s", true), "%!s(bool=true)"},
      {"wrong type float", formatf("%d %s", 1.5, 1.5), "%!d(float64=1.5) %!s(float64=1.5)"},
      {"wrong type in list", formatf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {"wrap of text", formatf("%w", "str"), "%!w(string=str)"},
      {"unknown verb", formatf("%z %!", 1, 2), "%!z(int=1) %!!(int=2)"},
      {"unknown multibyte verb", formatf("%→", 1), "%!→(int=1)"},
      {"no verb", formatf("abc%"), "abc%!(NOVERB)"},
      {"flags but no verb", formatf("%-"), "%!(NOVERB)"},
      {"bad width", formatf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {"bad precision", formatf("%.*d", -1, 5), "%!(BADPREC)5"},
      // An absurd width is refused instead of allocating it.
      {"huge width", formatf("%100000000d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

}  // namespace
}  // namespace core
