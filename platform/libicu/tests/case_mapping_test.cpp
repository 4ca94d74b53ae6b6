// The table's case mapping and character classes answer as ICU's C++ API and direct calls did,
// on the inputs where a rewrite would drift: mappings that change the length, locale-dependent
// letters under the root locale, final sigma, bytes that are not UTF-8, nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kova/libicu/library.hpp"
#include "yardstick.hpp"

namespace {

const kova::libicu::Library& icu() {
  const auto& lib = kova::libicu::load();
  EXPECT_TRUE(lib.has_value()) << lib.error();
  return **lib;
}

struct Case {
  std::string_view in, lower, upper;
};

// U+0130 (I with dot) lowers to i and a combining dot outside Turkish; U+0131 (dotless i)
// uppers to I; final sigma lowers to U+03C2 at a word's end only.
constexpr Case kCases[] = {
    {"", "", ""},
    {"Fed Holds", "fed holds", "FED HOLDS"},
    {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
    {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},  // the fi ligature
    {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},
    {"\xC4\xB1rmak", "\xC4\xB1rmak", "IRMAK"},
    {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1",
     "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"},
    {"\xC5\x89", "\xC5\x89", "\xCA\xBCN"},  // n preceded by apostrophe
    {"A\xFF" "B", "a\xEF\xBF\xBD" "b", "A\xEF\xBF\xBD" "B"},
    {"\xE2\x82", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a sequence broken off
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, past the BMP
    {std::string_view("a\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
};

TEST(IcuCaseMapping, AnswersAsTheCppApiDidOnTrickyText) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(kova::libicu::to_lower(icu(), c.in), c.lower);
    EXPECT_EQ(kova::libicu::to_upper(icu(), c.in), c.upper);
    EXPECT_EQ(kova::libicu::to_lower(icu(), c.in), kova::libicu::yardstick::lower(c.in));
    EXPECT_EQ(kova::libicu::to_upper(icu(), c.in), kova::libicu::yardstick::upper(c.in));
  }
  // One character becoming three, many times over: past the room first guessed.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "\xC5\x89";  // U+0149
  EXPECT_EQ(kova::libicu::to_upper(icu(), many), kova::libicu::yardstick::upper(many));
  EXPECT_EQ(kova::libicu::to_upper(icu(), many).size(), 40u * 3);
}

TEST(IcuCaseMapping, Utf16RoundTripReplacesWhatIsNotText) {
  EXPECT_EQ(kova::libicu::to_utf8(icu(), kova::libicu::to_utf16(icu(), "\xE2\x82\xAC \xF0\x9F\x98\x80")),
            "\xE2\x82\xAC \xF0\x9F\x98\x80");
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(kova::libicu::to_utf8(icu(), lone), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(kova::libicu::to_utf16(icu(), "").empty());
}

TEST(IcuCharacterClasses, EveryCodePointAnswersAsTheDirectCalls) {
  const auto& lib = icu();
  int differing = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<UChar32>(c);
    for (const UProperty p : {UCHAR_ALPHABETIC, UCHAR_UPPERCASE, UCHAR_LOWERCASE}) {
      differing += (lib.has_binary_property(cp, p) != 0) != kova::libicu::yardstick::has_binary_property(c, p);
    }
    differing += lib.char_type(cp) != kova::libicu::yardstick::char_type(c);
  }
  EXPECT_EQ(differing, 0);
  // A few by name: a Roman numeral is Nl, a superscript two No, Arabic-Indic three Nd, Greek
  // capital sigma upper-case, a sharp s lower-case, a CJK ideograph alphabetic.
  EXPECT_EQ(lib.char_type(0x2163), U_LETTER_NUMBER);
  EXPECT_EQ(lib.char_type(0x00B2), U_OTHER_NUMBER);
  EXPECT_EQ(lib.char_type(0x0663), U_DECIMAL_DIGIT_NUMBER);
  EXPECT_NE(lib.has_binary_property(0x03A3, UCHAR_UPPERCASE), 0);
  EXPECT_NE(lib.has_binary_property(0x00DF, UCHAR_LOWERCASE), 0);
  EXPECT_NE(lib.has_binary_property(0x4E2D, UCHAR_ALPHABETIC), 0);
  EXPECT_EQ(lib.has_binary_property(0x2014, UCHAR_ALPHABETIC), 0);
}

}  // namespace
