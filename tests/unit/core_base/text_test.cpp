#include "core/base/text.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(TrimSpace, UnicodeAndAscii) {
  EXPECT_EQ(trimSpace(" \t\xe3\x80\x80x y\xe2\x80\xa8\n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe2\x80\x8a\xe2\x81\x9fname\xc2\x85"), "name");
  EXPECT_EQ(trimSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");    // a byte-order mark is not space
  EXPECT_EQ(trimSpace("\xe2\x80\x8b x"), "\xe2\x80\x8b x");  // nor is a zero-width space
  EXPECT_EQ(trimSpace(" \r\n "), "");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiLower("WLAN0 Ethernet-2"), "wlan0 ethernet-2");
  // UTF-8 bytes of non-ASCII letters pass through untouched whatever the locale.
  EXPECT_EQ(asciiLower("\xc3\x89TAT"), "\xc3\x89tat");
}

}  // namespace
}  // namespace core
