// The enumeration registry: texts, order, lookups and display names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kova/domain/enums.hpp"

namespace {

using namespace kova::domain;

// Checks the tables of enumeration texts from three sides: the registry as a whole, its agreement
// with the table files on disk, and chosen enumerations whose order, spellings and display names
// are pinned. These texts also serve as JSON values, so a changed expectation here means a changed
// stored form. names_of turns a span into a vector because spans have no equality operator; it
// copies the views, not the characters behind them.
std::vector<std::string_view> names_of(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

TEST(EnumRegistry, EveryEnumerationIsWellFormed) {
  // Type names must be unique over the whole registry, while the set of texts below starts afresh
  // for each enumeration. The same text may therefore occur in two of them, as "oneMonth" does in
  // BarInterval and RatioPeriod.
  std::set<std::string_view> type_names;
  for (const auto& e : kAllEnums) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(type_names.insert(e.name).second) << "listed twice";
    // An ASSERT leaves the test at once, so enumerations listed after a failing one are not
    // examined in that run.
    ASSERT_GE(e.texts.size(), 2U);
    std::set<std::string_view> seen;
    for (auto text : e.texts) {
      EXPECT_TRUE(seen.insert(text).second) << text;
      ASSERT_FALSE(text.empty());
      // The hyphen is admitted for texts such as "yyyy-mm-dd" and digits for "24h"; a space or an
      // underscore fails.
      for (char c : text) {
        // Plain ASCII that never needs escaping in JSON.
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') << text;
      }
    }
  }
}

// Every table of the enums folder is listed in the registry: a table left out of enums.hpp
// would go unlisted without any build failing.
TEST(EnumRegistry, ListsEveryTableOfTheEnumsFolder) {
  // The folder is read from the source tree when the test runs, so the build must define
  // KOVA_TEST_DIR. A folder that cannot be opened makes the iterator throw, which fails the test.
  // Subfolders are not entered.
  const std::filesystem::path folder = std::filesystem::path(KOVA_TEST_DIR) / "../include/kova/domain/enums";
  std::size_t declared = 0;
  std::size_t tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".def") continue;
    ++tables;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The macro counts only at the very start of a line and once per line, so an indented
      // declaration would be missed and the totals would differ.
      if (line.starts_with("KOVA_ENUM_BEGIN(")) ++declared;
    }
  }
  // The two floors expose a scan that found too little. The equality then ties the registry to the
  // files by number, not by name.
  EXPECT_GE(tables, 10U);
  EXPECT_GE(declared, 81U);
  EXPECT_EQ(std::size(kAllEnums), declared);
}

TEST(EnumRegistry, DeclaredOrderAndCounts) {
  // The list is compared in order because an enumerator's number is its position in the table.
  // Inserting a text in the middle renumbers those after it.
  EXPECT_EQ(names_of(enum_names<BarInterval>()),
            (std::vector<std::string_view>{"oneMinute", "fiveMinutes", "fifteenMinutes", "thirtyMinutes", "oneHour",
                                           "fourHours", "sixHours", "oneDay", "oneWeek", "oneMonth"}));
  EXPECT_EQ(names_of(enum_names<ProviderId>()),
            (std::vector<std::string_view>{"londonStrategicEdge", "yFinance", "alpaca", "secEdgar", "fred",
                                           "azureSpeech", "cftc", "doltHub", "finnhub", "interactiveBrokers"}));
  EXPECT_EQ(enum_count<EquityScreenerFilterField>(), 35U);
  EXPECT_EQ(enum_count<EquityScreenerUniverse>(), 19U);
  EXPECT_EQ(enum_count<JournalExportTable>(), 12U);
  EXPECT_EQ(enum_count<AssetClass>(), 9U);
  EXPECT_EQ(enum_count<ChartAssetClass>(), 6U);
  EXPECT_EQ(enum_count<CompanyQuoteType>(), 8U);
  // "left" and "right" stand in opposite orders in two enumerations.
  EXPECT_EQ(static_cast<int>(*from_camel<ChartPriceScalePlacement>("right")), 0);
  EXPECT_EQ(static_cast<int>(*from_camel<QuickQuoteAlignment>("left")), 0);
  // The type_identity tag carries the type alone, so the name is found without a value of the
  // enumeration.
  EXPECT_EQ(enum_type_name(std::type_identity<OptionSideFilter>{}), "OptionSideFilter");
}

TEST(EnumRegistry, ExactLookup) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case bar_cases[] = {{"oneMonth", true}, {"1M", false}, {"OneMonth", false}, {"onemonth", false},
                            {"oneMonth ", false}, {"", false}};
  for (const auto& c : bar_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_camel<BarInterval>(c.text).has_value(), c.found);
  }
  // The lookup gives an optional, and comparing it with a plain value is false when it is empty,
  // so one expectation covers both found and correct.
  EXPECT_EQ(from_camel<BarInterval>("oneMonth"), BarInterval::OneMonth);
  EXPECT_EQ(from_camel<RatioPeriod>("oneMonth"), RatioPeriod::OneMonth);
  EXPECT_EQ(from_camel<JournalRuleKind>("everyTradeInAPlaybook"), JournalRuleKind::EveryTradeInAPlaybook);
  EXPECT_FALSE(from_camel<JournalRuleKind>("everyTradeInPlaybook"));
  // A text is known only to its own enumeration: "free" is a note kind but no subject kind, and
  // "note" the reverse.
  EXPECT_TRUE(from_camel<JournalNoteKind>("free"));
  EXPECT_FALSE(from_camel<JournalSubjectKind>("free"));
  EXPECT_TRUE(from_camel<JournalSubjectKind>("note"));
  EXPECT_FALSE(from_camel<JournalNoteKind>("note"));
  EXPECT_FALSE(from_camel<SortDirection>("Ascending"));
  EXPECT_FALSE(from_camel<EquityScreenerFilterField>("trailingPE"));
  // An enumerator cannot begin with a digit or contain a hyphen, so texts like these two cannot be
  // had from its name by changing case.
  EXPECT_EQ(from_camel<ChartTimeFormat>("24h"), ChartTimeFormat::TwentyFourHour);
  EXPECT_EQ(from_camel<ChartDateFormat>("yyyy-mm-dd"), ChartDateFormat::YearMonthDay);
  EXPECT_FALSE(from_camel<ChartAssetClass>("currency"));
  EXPECT_FALSE(from_camel<AssetClass>("forex"));
  // A position written as text is not taken for the enumerator with that number.
  EXPECT_FALSE(from_camel<AssetClass>("0"));
  EXPECT_EQ(from_camel<OptionSideFilter>("calls"), OptionSideFilter::Calls);
  EXPECT_FALSE(from_camel<OptionSideFilter>("Calls"));
  EXPECT_FALSE(from_camel<OptionContractSide>("calls"));

  EXPECT_EQ(to_camel(PriceKind::PreviousClose), "previousClose");
  // The text may differ from the enumerator: AtOrBelow is written "below". Deriving texts from
  // enumerator names would change the stored form.
  EXPECT_EQ(to_camel(AlertOperator::AtOrBelow), "below");
  EXPECT_EQ(to_camel(ChartNormalization::NoNormalization), "none");
}

TEST(EnumRegistry, DisplayNames) {
  // Acronyms get no special treatment: "Etf" is expected, not "ETF".
  EXPECT_EQ(display_name(AssetClass::Etf), "Etf");
  EXPECT_EQ(display_name(AssetClass::Option), "Option");
  EXPECT_EQ(display_name(CompanyQuoteType::Cryptocurrency), "Cryptocurrency");
  EXPECT_EQ(display_name(CompanyQuoteType::Other), "Other");
  EXPECT_EQ(display_name(OptionContractSide::Call), "Call");
  EXPECT_EQ(display_name(OptionContractSide::Put), "Put");
}

}  // namespace
