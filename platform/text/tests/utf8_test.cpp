// UTF-8 helpers: cutting by characters, control characters, Unicode white space.
#include <gtest/gtest.h>

#include "kova/text/utf8.hpp"

namespace {

using namespace kova::text;

// Five characters, the second two bytes long.
constexpr std::string_view kWord = "h\xC3\xA9llo";

TEST(TextChars, TakeAndSkipCountCharacters) {
  struct Case {
    std::size_t n;
    std::string_view taken;
    std::string_view skipped;
  };
  const Case cases[] = {
      {0, "", kWord}, {1, "h", "\xC3\xA9llo"}, {2, "h\xC3\xA9", "llo"}, {5, kWord, ""}, {10, kWord, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(take_chars(kWord, c.n), c.taken);
    EXPECT_EQ(skip_chars(kWord, c.n), c.skipped);
  }
  // Characters outside the Basic Multilingual Plane are never split.
  EXPECT_EQ(take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80x"), 2U);
  // A stray byte counts as one character.
  EXPECT_EQ(take_chars("\xFF" "ab", 2), "\xFF" "a");
}

TEST(TextChars, CollectPrintableSkipsControls) {
  // Tab, line feed and U+0085 (NEL) are left out and do not count.
  EXPECT_EQ(collect_printable_chars("a\tb\nc\xC2\x85" "de", 4), "abcd");
  EXPECT_EQ(collect_printable_chars("a\x7F\xC2\x9F\xC2\xA0z", 10), "a\xC2\xA0z");
  EXPECT_EQ(collect_printable_chars("\x01\x02", 3), "");
  EXPECT_EQ(collect_printable_chars(kWord, 2), "h\xC3\xA9");
}

TEST(TextTrim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t usd\xE3\x80\x80\xC2\xA0"), "usd");
  EXPECT_EQ(trim("\xE2\x80\xA8x y\xE2\x80\x89"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  // Zero-width space is not white space.
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
}

}  // namespace
