// Chart overlays: series alignment, macro release dates, the macro search and shapes, and
// the chart event builders.
#include <gtest/gtest.h>

#include "charts/chart_alignment.hpp"
#include "chart_sources/chart_events.hpp"
#include "providers/chart_macro.hpp"
#include "charts/comparisons.hpp"
#include "kova/domain/chart_data_json.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using chart_alignment::TimedValue;
using domain::PriceBar;
using Instant = timetext::Instant;

// Checks the chart overlay helpers by calling them directly, with no app process. The helpers at,
// dec and bar turn literals into instants, decimals and price bars, which the alignment tests line
// up, rebase and combine. The macro tests build an index through index_entry and compare the ids a
// search returns, in order. The event tests turn filing, insider, earnings, dividend and split
// rows into chart events and compare ids, summaries and details. Parse results are dereferenced
// unchecked, so each literal must be well formed.
Instant at(std::string_view text) { return *timetext::parse_rfc3339(text); }
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }
// Open equals the close, and an empty high or low falls back to the close too, so a test names
// just the prices it is about. Nothing orders high above low, which lets a test build an inverted
// bar.
PriceBar bar(std::string_view time, std::string_view close, std::string_view high = "", std::string_view low = "") {
  auto p = [](std::string_view v) { return domain::Price{dec(v), "USD", domain::PriceKind::Last}; };
  return PriceBar{at(time), p(close), p(high.empty() ? close : high), p(low.empty() ? close : low), p(close), dec("1")};
}

// ---- alignment ----

TEST(AlignAsOf, CarriesTheLatestValueForward) {
  const std::vector<Instant> times{at("2024-03-01T10:00:00Z"), at("2024-03-01T11:00:00Z"), at("2024-03-01T12:00:00Z")};
  const std::vector<TimedValue> secondary{{at("2024-03-01T10:30:00Z"), 1}, {at("2024-03-01T11:00:00Z"), 2}};
  // Nothing is known yet at 10:00, so that time gets no row. At 11:00 the value stamped 11:00
  // already counts and replaces the 1 from 10:30; at 12:00 the 2 is carried forward.
  EXPECT_EQ(chart_alignment::align_as_of(times, secondary),
            (std::vector<TimedValue>{{times[1], 2}, {times[2], 2}}));
  // Same time twice: the later one supplies the value.
  const std::vector<TimedValue> twice{{times[0], 5}, {times[0], 6}};
  EXPECT_EQ(chart_alignment::align_as_of(times, twice)[0].value, 6);
}

// The bar has high 9 and low 11, so high minus low is -2. The result is a value of 0, not a
// missing value.
TEST(BarValues, RangeIsNeverNegative) {
  auto v = chart_alignment::bar_value_by_source(bar("2024-03-01T10:00:00Z", "10", "9", "11"),
                                                domain::ChartSeriesField::Range);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 0);
}

// The values of 5, 6 and 7 March all fall between the two weekly bars and move to the bar of 11
// March, where the last one, 3, wins. The value of 12 March has no later bar and is dropped, and
// the bar of 4 March gets no row.
TEST(SnapPoints, LastPointOnTheNextBarAndNothingAfterTheLastBar) {
  const std::vector<PriceBar> weekly{bar("2024-03-04T00:00:00Z", "1"), bar("2024-03-11T00:00:00Z", "1")};
  const std::vector<TimedValue> daily{{at("2024-03-05T00:00:00Z"), 1},
                                      {at("2024-03-06T00:00:00Z"), 2},
                                      {at("2024-03-07T00:00:00Z"), 3},
                                      {at("2024-03-12T00:00:00Z"), 4}};
  EXPECT_EQ(chart_alignment::snap_points_to_bars(weekly, daily),
            (std::vector<TimedValue>{{at("2024-03-11T00:00:00Z"), 3}}));
}

// Rebasing expresses each series as a percentage of its value at a shared base time. The primary
// closes at 0 on 1 March, which cannot be a divisor, so the base moves on to 4 March.
TEST(AlignComparisons, RebaseMovesPastZeroAndSkipsEmptySeries) {
  const std::vector<PriceBar> primary{bar("2024-03-01T00:00:00Z", "0"), bar("2024-03-04T00:00:00Z", "50"),
                                      bar("2024-03-05T00:00:00Z", "100")};
  std::vector<chart_alignment::ComparisonBars> series{
      {"msft", {bar("2024-03-01T00:00:00Z", "20"), bar("2024-03-05T00:00:00Z", "30")}, domain::ChartSeriesField::Last},
      {"empty", {}, domain::ChartSeriesField::Last}};
  auto aligned = chart_alignment::align_comparisons(primary, domain::ChartSeriesField::Last, series, true);
  ASSERT_TRUE(aligned.base_time);
  EXPECT_EQ(*aligned.base_time, at("2024-03-04T00:00:00Z"));
  ASSERT_TRUE(aligned.primary);
  // With a base of 50, the closes 50 and 100 become 100 and 200; the bar before the base has no
  // row.
  EXPECT_EQ(aligned.primary->rows,
            (std::vector<TimedValue>{{at("2024-03-04T00:00:00Z"), 100}, {at("2024-03-05T00:00:00Z"), 200}}));
  EXPECT_TRUE(aligned.series[0].rebased);
  // The series has no bar on 4 March, so its base is the 20 carried from 1 March, and 30 / 20
  // gives 150.
  EXPECT_EQ(aligned.series[0].rows.back().value, 150);
  // An empty series keeps its place in the result, so positions still match the input, and it does
  // not hold back the base of the others.
  EXPECT_FALSE(aligned.series[1].rebased);
  EXPECT_TRUE(aligned.series[1].rows.empty());
  // A series that starts after the last primary bar leaves no base at all.
  series[1].bars = {bar("2024-04-01T00:00:00Z", "5")};
  auto none = chart_alignment::align_comparisons(primary, domain::ChartSeriesField::Last, series, true);
  EXPECT_FALSE(none.base_time);
  EXPECT_FALSE(none.primary);
  // Without a common base the first series loses its rows as well, although its own data did not
  // change.
  EXPECT_TRUE(none.series[0].rows.empty());
}

// On 1 March 10 / 0 has no result and the row is dropped; on 4 March 12 / 4 gives 3.
TEST(Expressions, DivideDropsZeroDenominatorsAndUnknownIds) {
  const std::vector<PriceBar> primary{bar("2024-03-01T00:00:00Z", "10"), bar("2024-03-04T00:00:00Z", "12")};
  const std::vector<chart_alignment::ComparisonBars> series{
      {"b", {bar("2024-03-01T00:00:00Z", "0"), bar("2024-03-04T00:00:00Z", "4")}, domain::ChartSeriesField::Last}};
  using Op = domain::ChartExpressionOperator;
  auto rows = chart_alignment::evaluate_expressions(
      primary, domain::ChartSeriesField::Last, series,
      {{"r", "primary", "b", Op::Divide}, {"s", "primary", "b", Op::Subtract}, {"x", "primary", "macro", Op::Divide}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rows, (std::vector<TimedValue>{{at("2024-03-04T00:00:00Z"), 3}}));
  // Subtraction has no trouble with the zero, so both dates stay.
  EXPECT_EQ(rows[1].rows.size(), 2u);
  // An id that names no series still yields an entry, with no rows, so the results line up with
  // the expressions asked for.
  EXPECT_TRUE(rows[2].rows.empty());
}

// ---- macro ----

TEST(MacroReleaseDate, PeriodEndPlusLag) {
  using std::chrono::year_month_day;
  const year_month_day jan1{std::chrono::year(2024) / 1 / 1};
  // January ends on the 31st, and 16 days later is 16 February.
  EXPECT_EQ(commands::macro_release_date(jan1, "monthly"), year_month_day(std::chrono::year(2024) / 2 / 16));
  // The quarter that starts on 1 January ends on 31 March, and 31 days later is 1 May.
  EXPECT_EQ(commands::macro_release_date(jan1, "quarterly"), year_month_day(std::chrono::year(2024) / 5 / 1));
  EXPECT_EQ(commands::macro_release_date(jan1, "daily"), year_month_day(std::chrono::year(2024) / 1 / 2));
  // Frequencies are matched with their exact letter case; an unknown one returns the date
  // unchanged.
  EXPECT_EQ(commands::macro_release_date(jan1, "Monthly"), jan1);
}

// Four entries that share words on purpose: three are Inflation series and three are of the US.
// us_cpi stands before gb_cpi, so a result in the opposite order shows that the search sorts equal
// ranks itself. us_gdp is the yearly one, for the filter on slow series.
chart_macro::ChartMacroIndex sample_index() {
  auto series = [](std::string id, std::string name, std::string category, std::string country,
                   std::string country_name, std::string frequency) {
    domain::ChartMacroSeries s;
    s.series_id = std::move(id);
    s.name = std::move(name);
    s.category = std::move(category);
    s.country = std::move(country);
    s.country_name = std::move(country_name);
    s.frequency = std::move(frequency);
    return chart_macro::index_entry(std::move(s));
  };
  return {series("us_cpi", "US Consumer Prices", "Inflation", "US", "United States", "monthly"),
          series("gb_cpi", "UK Consumer Prices", "Inflation", "GB", "United Kingdom", "monthly"),
          series("cpi_core", "Core CPI", "Inflation", "US", "United States", "monthly"),
          series("us_gdp", "Gross Domestic Product", "GDP", "US", "United States", "yearly")};
}

// Hits refer to their entries by pointer. Copying the ids out in hit order lets one comparison
// check both the ranking and the selection.
std::vector<std::string> ids(const chart_macro::MacroSearchHits& hits) {
  std::vector<std::string> out;
  for (const auto* e : hits.entries) out.push_back(e->series.series_id);
  return out;
}

TEST(MacroSearch, RanksLimitsAndFilters) {
  const auto index = sample_index();
  // Equal id first (0), then id prefix (1), then occurrence in the ids (4).
  EXPECT_EQ(ids(chart_macro::search_chart_macro_index(index, "CPI", 10, true)),
            (std::vector<std::string>{"cpi_core", "gb_cpi", "us_cpi"}));
  EXPECT_EQ(ids(chart_macro::search_chart_macro_index(index, "us_cpi", 10, true)).front(), "us_cpi");
  // uk is an alias only in a multi-word query.
  EXPECT_EQ(ids(chart_macro::search_chart_macro_index(index, "prices uk", 10, true)), (std::vector<std::string>{"gb_cpi"}));
  // No text in the sample contains this word, so a hit could come only from a country alias.
  EXPECT_TRUE(ids(chart_macro::search_chart_macro_index(index, "britain", 10, true)).empty());
  // A repeated word is one token.
  EXPECT_TRUE(ids(chart_macro::search_chart_macro_index(index, "uk uk", 10, true)).size() == 1u);
  // Slow series and limits.
  EXPECT_TRUE(ids(chart_macro::search_chart_macro_index(index, "gross", 10, false)).empty());
  // A limit of 0 acts as 1: three series match, one is returned and the result is marked as
  // truncated.
  auto one = chart_macro::search_chart_macro_index(index, "inflation", 0, true);
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_TRUE(one.truncated);
  // Three matches fit a limit of 3 exactly, so nothing was cut off.
  auto three = chart_macro::search_chart_macro_index(index, "inflation", 3, true);
  EXPECT_FALSE(three.truncated);
  // A query of separators has no words in it, and it finds nothing instead of matching everything.
  EXPECT_TRUE(chart_macro::search_chart_macro_index(index, " , \n", 3, true).entries.empty());
}

TEST(MacroSearch, FullUnicodeLowerCasing) {
  const std::pair<const char*, const char*> cases[] = {
      {"\uFF21\uFF22\uFF23", "\uFF41\uFF42\uFF43"},  // full-width capitals
      {"\u0130", "i\u0307"},                            // dotted capital I: two characters
      {"\u0531\u0532\u0556", "\u0561\u0562\u0586"},  // Armenian
      {"\u10A0", "\u2D00"},                             // Georgian
      {"\u00C9COLE \u03A3\u039F\u03A6\u0399\u0391", "\u00E9cole \u03C3\u03BF\u03C6\u03B9\u03B1"},
      {"abc 123", "abc 123"},
  };
  for (const auto& [upper, lower] : cases) {
    SCOPED_TRACE(upper);
    EXPECT_EQ(chart_macro::unicode_lower(upper), lower);
  }
  // The name is stored in full-width capitals and the query uses full-width small letters, so they
  // meet only if the index and the query are lowered by the same Unicode rules.
  chart_macro::ChartMacroIndex index;
  domain::ChartMacroSeries s;
  s.series_id = "jp_abc";
  s.name = "\uFF21\uFF22\uFF23 index";
  index.push_back(chart_macro::index_entry(std::move(s)));
  EXPECT_EQ(ids(chart_macro::search_chart_macro_index(index, "\uFF41\uFF42\uFF43", 10, true)),
            (std::vector<std::string>{"jp_abc"}));
}

TEST(MacroShape, UnitsAndSeries) {
  EXPECT_EQ(macro_shape::classify_unit("%"), 0);
  EXPECT_EQ(macro_shape::classify_unit("percent of GDP"), 0);
  EXPECT_EQ(macro_shape::classify_unit("points"), 1);
  EXPECT_EQ(macro_shape::classify_unit("USD Billion"), 2);
  EXPECT_EQ(macro_shape::classify_unit("Thousand persons"), 3);
  // An empty unit has a class of its own and is not taken for one of the others.
  EXPECT_EQ(macro_shape::classify_unit(""), 4);
  // A monthly payroll figure is drawn as bars around zero. The last check of this test passes the
  // same series as weekly, and then it is no histogram, so the frequency counts as well as the
  // name.
  auto flow = macro_shape::classify_series("Labour", "Nonfarm Payrolls", "Thousand", "monthly");
  EXPECT_TRUE(flow.histogram);
  EXPECT_EQ(flow.reference, 0);
  // A PMI is drawn as a line with a reference at 50, even though its unit is plain points.
  auto pmi = macro_shape::classify_series("Business", "Manufacturing PMI", "points", "monthly");
  EXPECT_FALSE(pmi.histogram);
  EXPECT_TRUE(pmi.has_reference);
  EXPECT_EQ(pmi.reference, 50);
  EXPECT_FALSE(macro_shape::classify_series("Labour", "Nonfarm Payrolls", "Thousand", "weekly").histogram);
}

// ---- chart events ----

TEST(ChartEvents, FilingsGroupByDayAndForm) {
  const auto day = std::chrono::year_month_day{std::chrono::year(2024) / 5 / 10};
  // Three filings of one day give two groups, as both 8-K filings share a key.
  auto groups = chart_events::chart_events_collect_by_key(
      {{day, "8-K", "https://sec/a", "0001", std::nullopt}, {day, "4", std::nullopt, std::nullopt, std::nullopt},
       {day, "8-K", "https://sec/b", "0002", std::nullopt}});
  auto events = chart_events::filing_groups_to_chart_events(groups);
  ASSERT_EQ(events.size(), 2u);
  // Form 4 comes first although an 8-K was given first: the order follows the key, not the input.
  EXPECT_EQ(events[0].id, "filing:2024-05-10:4");
  EXPECT_EQ(events[0].summary, "4 filed");
  EXPECT_EQ(events[1].id, "filing:2024-05-10:8-K");
  // The suffix counts the filings beyond the first, so two filings read "+1".
  EXPECT_EQ(events[1].summary, "8-K filed +1");
  // The detail of a group takes its link from the first filing given.
  EXPECT_EQ(std::get<domain::FilingEventDetail>(events[1].detail).url, "https://sec/a");
  std::string json;
  kova::json::Writer w(json);
  kova::json::write(w, events[0]);
  // Missing values are written as null instead of being left out, and the comparison fixes the
  // order of the members too.
  EXPECT_EQ(json,
            R"({"id":"filing:2024-05-10:4","type":"filing","date":"2024-05-10","label":"F","title":"Filing",)"
            R"("summary":"4 filed","detail":{"kind":"filing","form":"4","count":1,"url":null,"accessionNumber":null,)"
            R"("periodOfReport":null}})");
}

TEST(ChartEvents, InsiderDays) {
  const auto day = std::chrono::year_month_day{std::chrono::year(2024) / 5 / 10};
  // Two spellings of a purchase count as the same side. Each trade is worth 1000 * 630 = 630,000,
  // together 1,260,000, which the summary rounds to $1.3M.
  auto two_buys = chart_events::insider_trades_to_chart_events(
      {{day, "P - Purchase", dec("1000"), dec("630"), "Jane"}, {day, "Buy", dec("1000"), dec("630"), "Jane"}});
  ASSERT_EQ(two_buys.size(), 1u);
  EXPECT_EQ(two_buys[0].summary, "2 insider buys \u00b7 $1.3M");
  const auto& detail = std::get<domain::InsiderEventDetail>(two_buys[0].detail);
  EXPECT_EQ(detail.direction, domain::InsiderDirection::Buy);
  EXPECT_EQ(detail.total_value, dec("1260000"));
  // An owner with several trades on the day is listed once.
  EXPECT_EQ(detail.owners, std::vector<std::string>{"Jane"});
  // 1.25 lies exactly halfway and goes to the even digit, 1.2, whereas 1.26 above goes up to 1.3.
  EXPECT_EQ(chart_events::format_decimal_abbreviated(dec("1250000")), "1.2M");

  // Both sale spellings count as sells and the bare P as a buy, so the day is mixed.
  auto mixed = chart_events::insider_trades_to_chart_events(
      {{day, "S-Sale+OE", std::nullopt, std::nullopt, std::nullopt}, {day, "Sell", dec("1"), std::nullopt, "A"},
       {day, "P", std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(mixed[0].summary, "1 buy / 2 sell");
  // No trade here has both a share count and a price, so the total is missing, not zero.
  EXPECT_FALSE(std::get<domain::InsiderEventDetail>(mixed[0].detail).total_value);
  // An award is neither a buy nor a sell, so the summary uses neutral words, in the singular for
  // one trade.
  auto other = chart_events::insider_trades_to_chart_events({{day, "A - Award", std::nullopt, std::nullopt, {}}});
  EXPECT_EQ(other[0].summary, "1 insider transaction");
  EXPECT_EQ(chart_events::classify_insider_transaction(""), chart_events::InsiderSide::Other);
}

TEST(ChartEvents, EarningsSummariesAndOutcomes) {
  const auto day = std::chrono::year_month_day{std::chrono::year(2024) / 5 / 10};
  struct Case {
    std::optional<kova::Decimal> actual, estimate, surprise;
    std::string summary;
    std::optional<domain::EarningsOutcome> outcome;
  };
  // The outcome follows the sign of the surprise, not a comparison of the two figures. The fourth
  // case has no actual but a surprise of 3 and is a Beat; the fifth has 1.25 against 1.20 but no
  // surprise, and gets no outcome. Trailing zeros are dropped, so 1.10 reads 1.1.
  const Case cases[] = {
      {dec("1.10"), dec("1.00"), dec("10.00"), "EPS 1.1 vs 1 est (+10%)", domain::EarningsOutcome::Beat},
      {dec("0.95"), dec("1.00"), dec("-5.00"), "EPS 0.95 vs 1 est (-5%)", domain::EarningsOutcome::Miss},
      {dec("1"), dec("1"), dec("0"), "EPS 1 vs 1 est (+0%)", domain::EarningsOutcome::Inline},
      {std::nullopt, dec("1.20"), dec("3"), "EPS 1.2 est", domain::EarningsOutcome::Beat},
      {dec("1.25"), dec("1.20"), std::nullopt, "EPS 1.25 vs 1.2 est", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, "Earnings report", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // The row takes the estimate before the actual, the reverse of the order in Case.
    auto e = chart_events::earnings_row_to_event({day, c.estimate, c.actual, c.surprise});
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(std::get<domain::EarningsEventDetail>(e.detail).outcome, c.outcome);
    EXPECT_EQ(e.id, "earnings:2024-05-10");
  }
  auto dividend = chart_events::dividend_row_to_event({day, dec("0.2400"), "USD", {}, {}, {}, {}});
  // The amount is shortened from 0.2400 to 0.24 for display.
  EXPECT_EQ(dividend.summary, "Dividend 0.24 USD");
  EXPECT_EQ(dividend.id, "dividend:2024-05-10");
  // With no ratio given, the summary is the bare word.
  EXPECT_EQ(chart_events::split_row_to_event({day, ""}).summary, "Split");
}

}  // namespace
}  // namespace kova::app
