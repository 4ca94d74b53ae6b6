// UTF-8 helpers: cutting by characters, control characters, Unicode white space.
#include <gtest/gtest.h>

#include "kova/text/utf8.hpp"

namespace {

using namespace kova::text;

// Five characters, the second two bytes long.
constexpr std::string_view kWord = "h\xC3\xA9llo";

// The two cuts at one n must fit together to give kWord again. At n = 2 the cut falls after byte
// three, and n = 10 runs past the end without failing.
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

TEST(TextChars, AppendUtf8EncodesEachLengthAndDecodesBack) {
  struct Case {
    char32_t c;
    std::string_view bytes;
  };
  // The values sit on both sides of each change of length (7F and 80, 7FF and 800, FFFF and 10000)
  // and end at the last code point.
  const Case cases[] = {
      {U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0xE9, "\xC3\xA9"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    // The leading "x" shows that existing content is kept, which is why decoding starts at
    // position 1.
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    std::size_t pos = 1;
    EXPECT_EQ(next_char(out, pos), c.c);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(TextChars, CollectPrintableSkipsControls) {
  // Tab, line feed and U+0085 (NEL) are left out and do not count.
  EXPECT_EQ(collect_printable_chars("a\tb\nc\xC2\x85" "de", 4), "abcd");
  // U+009F is the last control character left out and U+00A0 the first one kept after it.
  EXPECT_EQ(collect_printable_chars("a\x7F\xC2\x9F\xC2\xA0z", 10), "a\xC2\xA0z");
  EXPECT_EQ(collect_printable_chars("\x01\x02", 3), "");
  EXPECT_EQ(collect_printable_chars(kWord, 2), "h\xC3\xA9");
}

TEST(TextTrim, UnicodeWhiteSpace) {
  // E3 80 80 is U+3000 and C2 A0 is U+00A0, so trimming from the end has to step over characters
  // of different lengths.
  EXPECT_EQ(trim(" \t usd\xE3\x80\x80\xC2\xA0"), "usd");
  EXPECT_EQ(trim("\xE2\x80\xA8x y\xE2\x80\x89"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  // Zero-width space is not white space.
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
}

}  // namespace

namespace {

// Every kind of ill-formed sequence, each maximal subpart replaced by one U+FFFD.
TEST(TextValidUtf8, ReplacesEachIllFormedSubpart) {
  // The table also appends R.data() as a C string, which works because R views a whole literal
  // that ends in a null byte.
  constexpr std::string_view R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string_view in;
    std::string out;
  };
  // The number of replacements follows the subparts: F0 8F BF BF gives four, since 8F cannot
  // follow F0 and each byte then stands alone, while F0 9F 98 cut short gives one.
  const Case cases[] = {
      {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"lone continuation", "a\x80z", "a" + std::string(R) + "z"},
      {"two continuations", "\xBF\x80", std::string(R) + std::string(R)},
      {"overlong two bytes", "\xC0\xAF", std::string(R) + std::string(R)},
      {"overlong three bytes", "\xE0\x80\xAF", std::string(R) + std::string(R) + std::string(R)},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::string(R) + R.data() + R.data() + R.data()},
      {"surrogate", "\xED\xA0\x80x", std::string(R) + R.data() + R.data() + "x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::string(R) + R.data() + R.data() + R.data()},
      {"never a lead byte", "\xF5\x80\xFF", std::string(R) + R.data() + R.data()},
      {"truncated at end, two", "ab\xC3", "ab" + std::string(R)},
      {"truncated at end, three", "ab\xE2\x82", "ab" + std::string(R)},
      {"truncated at end, four", "ab\xF0\x9F\x98", "ab" + std::string(R)},
      {"truncated before ASCII", "\xE2\x82x\xF0\x9Fy", std::string(R) + "x" + R.data() + "y"},
      {"Latin-1 bytes", "Z\xFCrich", "Z" + std::string(R) + "rich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    // Text is valid exactly when repair changes nothing. The first row carries a genuine U+FFFD,
    // so finding that character in the input must not count as a replacement.
    EXPECT_EQ(is_valid_utf8(c.in), c.out == c.in);
    EXPECT_TRUE(is_valid_utf8(c.out));
    std::string appended = "x";
    EXPECT_EQ(append_valid_utf8(appended, c.in), c.out != c.in);
    EXPECT_EQ(appended, "x" + c.out);
  }
  // Past the eight-byte ASCII runs too.
  EXPECT_FALSE(is_valid_utf8(std::string(17, 'a') + "\x80"));
  // Two blocks of eight and one single byte lead to the C3 at offset 17. The block loop then
  // starts again at offset 19, so blocks need not begin at multiples of eight.
  EXPECT_TRUE(is_valid_utf8(std::string(17, 'a') + "\xC3\xA9" + std::string(9, 'b')));
}

}  // namespace
