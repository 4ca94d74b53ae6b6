// ASCII letter case helpers.
#include <gtest/gtest.h>

#include "kova/text/ascii.hpp"

namespace {

using namespace kova::text;

// Pins the edges of ASCII folding: the neighbours of the letter ranges (@, [, ` and {) and the
// bytes of accented letters stay as they are.
TEST(Ascii, OnlyAsciiLettersChange) {
  EXPECT_EQ(to_ascii_lower("\xc3\x84" "BC-Z@["), "\xc3\x84" "bc-z@[");
  EXPECT_EQ(to_ascii_upper("gbp \xc3\xa9z`{"), "GBP \xc3\xa9Z`{");
  EXPECT_TRUE(equals_ignoring_ascii_case("GBp", "gbP"));
  EXPECT_FALSE(equals_ignoring_ascii_case("USD", "USDT"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
}

}  // namespace
