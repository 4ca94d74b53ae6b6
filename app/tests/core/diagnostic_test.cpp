// Quoted texts and the variant layouts of diagnostic forms.
#include "core/diagnostic.hpp"

#include <gtest/gtest.h>

namespace kova::app {
namespace {

TEST(Diagnostic, QuotesTextsAsStringLiterals) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The case with a NUL passes its length, 7, because a string_view made from the bare literal
  // would end at the NUL and hold just "nul".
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

// Field values arrive already rendered: the caller quotes a text with quote_text, while true or
// OneYear goes in bare. With no fields both layouts shrink to the name alone, without empty
// parentheses or braces.
TEST(Diagnostic, VariantLayouts) {
  EXPECT_EQ(diagnostic_tuple("Rejected", {}), "Rejected");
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

#include "core/enum_diagnostics.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/enums/charts.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/providers.hpp"

namespace kova::app {
namespace {

TEST(Diagnostic, ProviderIdNamesArePascalCase) {
  using P = domain::ProviderId;
  struct Case {
    P id;
    std::string_view name;
  };
  const Case cases[] = {
      {P::LondonStrategicEdge, "LondonStrategicEdge"}, {P::YFinance, "YFinance"}, {P::Alpaca, "Alpaca"},
      {P::SecEdgar, "SecEdgar"},   {P::Fred, "Fred"},    {P::AzureSpeech, "AzureSpeech"},
      {P::Cftc, "Cftc"},           {P::DoltHub, "DoltHub"}, {P::Finnhub, "Finnhub"},
      {P::InteractiveBrokers, "InteractiveBrokers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostic_name(c.id), c.name);
    // The two spellings must differ even for one-word ids such as Fred, where the case of a letter
    // is all that can tell them apart.
    EXPECT_NE(diagnostic_name(c.id), domain::to_camel(c.id)) << "the JSON form is camelCase";
  }
}

TEST(Diagnostic, MarketEnumerationNames) {
  // The instrument search key: name ":" symbol, so an ETF and an equity never collide.
  EXPECT_EQ(std::string(diagnostic_name(domain::AssetClass::Etf)) + ":SPY", "Etf:SPY");
  EXPECT_EQ(std::string(diagnostic_name(domain::AssetClass::Equity)) + ":SPY", "Equity:SPY");
  EXPECT_EQ(diagnostic_name(domain::AssetClass::Option), "Option");
  EXPECT_EQ(diagnostic_name(domain::AlertParameter::PctChange), "PctChange");
  // The enum name goes in unquoted and gives the same text as the hand-written OneYear in
  // VariantLayouts.
  EXPECT_EQ(diagnostic_struct("Daily", {{"range", diagnostic_name(domain::ChartDailyRange::OneYear)}}),
            "Daily { range: OneYear }");
  EXPECT_EQ(diagnostic_name(domain::ChartDailyRange::Ytd), "Ytd");
  EXPECT_EQ(diagnostic_name(domain::DomainError::InvalidContractMultiplier), "InvalidContractMultiplier");
  EXPECT_EQ(diagnostic_name(domain::DomainError::CurrencyMismatch), "CurrencyMismatch");
}

}  // namespace
}  // namespace kova::app
