// Quoted texts and the variant layouts of diagnostic forms.
#include "kova/app/diagnostic.hpp"

#include <gtest/gtest.h>

namespace kova::app {
namespace {

TEST(Diagnostic, QuotesTextsAsStringLiterals) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tline\nreturn\r", R"("tab\tline\nreturn\r")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"c1 \xc2\x85", R"("c1 \u{85}")"},
      {"single ' stays", R"("single ' stays")"},
      {"ünïcödé €", R"("ünïcödé €")"},
      {"bad \xff byte", R"("bad \xff byte")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_text(c.text), c.quoted);
  }
}

TEST(Diagnostic, VariantLayouts) {
  EXPECT_EQ(diagnostic_tuple("Rejected", {}), "Rejected");
  // Fields go in as they stand, so a text has to pass through quote_text first, while a word such
  // as true stays bare. An empty list drops the brackets altogether.
  EXPECT_EQ(diagnostic_tuple("Refused", {quote_text("insufficient \"buying\" power")}),
            R"(Refused("insufficient \"buying\" power"))");
  EXPECT_EQ(diagnostic_tuple("EarningsCallUnavailable", {quote_text("x"), "true"}),
            R"(EarningsCallUnavailable("x", true))");
  EXPECT_EQ(diagnostic_struct("Daily", {{"range", "OneYear"}}), "Daily { range: OneYear }");
  EXPECT_EQ(diagnostic_struct("Intraday", {{"days", "5"}}), "Intraday { days: 5 }");
  EXPECT_EQ(diagnostic_struct("Range", {{"start", "a"}, {"end", "b"}}), "Range { start: a, end: b }");
  EXPECT_EQ(diagnostic_struct("Closed", {}), "Closed");
}

}  // namespace
}  // namespace kova::app
