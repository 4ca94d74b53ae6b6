// Chart events: the marker texts of every builder, and the kept list of a ticker (merge order,
// notes, sort, the 30-minute cache) cut to the asked kinds and window.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "chart_sources/chart_events.hpp"
#include "company/chart_event_list.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/chart_data_json.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app::chart_events {
namespace {

using domain::ChartEventType;
using T = ChartEventType;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The parse result is dereferenced unchecked, so pass nothing but valid decimal text.
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }
Date on(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// ---- marker texts ----

TEST(ChartEventTexts, AbbreviatedAmounts) {
  // Ties round to the even digit: 1.25M becomes 1.2M while 1.35M becomes 1.4M, and 12.5 becomes 12
  // while 13.5 becomes 14. The suffix is picked before rounding, which is why 999950 reads 1000K
  // and not 1M, and 999.5 reads 1000 with no suffix. Negative amounts are scaled by their
  // magnitude.
  const std::pair<const char*, const char*> cases[] = {
      {"1250000", "1.2M"}, {"1350000", "1.4M"}, {"2000000", "2M"},   {"999950", "1000K"}, {"-2500000", "-2.5M"},
      {"999.5", "1000"},   {"12.5", "12"},      {"13.5", "14"},      {"0", "0"},          {"1000", "1K"},
      {"4512000", "4.5M"}, {"1000000000", "1B"}, {"-999", "-999"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_decimal_abbreviated(dec(value)), text) << value;
  }
}

TEST(ChartEventTexts, EarningsRows) {
  struct Case {
    std::optional<kova::Decimal> actual, estimate, surprise;
    std::string summary;
    std::optional<domain::EarningsOutcome> outcome;
  };
  using O = domain::EarningsOutcome;
  // The outcome follows the sign of the surprise alone: a row with no estimate but a surprise of 5
  // is still a beat, and 1.25 against 1.20 with no surprise has no outcome. The percentage enters
  // the text just when actual and estimate are both present. Trailing zeros are dropped, and a
  // zero surprise is written with a plus sign.
  const Case cases[] = {
      {dec("1.50"), dec("1.20"), dec("25.00"), "EPS 1.5 vs 1.2 est (+25%)", O::Beat},
      {dec("1.00"), dec("1.10"), dec("-9.09"), "EPS 1 vs 1.1 est (-9.09%)", O::Miss},
      {dec("1.10"), dec("1.10"), dec("0"), "EPS 1.1 vs 1.1 est (+0%)", O::Inline},
      {dec("1.2500"), dec("1.20"), std::nullopt, "EPS 1.25 vs 1.2 est", std::nullopt},
      {dec("1.00"), dec("1.05"), dec("-3.20"), "EPS 1 vs 1.05 est (-3.2%)", O::Miss},
      {dec("1.10"), std::nullopt, dec("5"), "EPS 1.1", O::Beat},
      {std::nullopt, dec("1.20"), dec("-2"), "EPS 1.2 est", O::Miss},
      {std::nullopt, std::nullopt, std::nullopt, "Earnings report", std::nullopt},
      {dec("-0.50"), std::nullopt, std::nullopt, "EPS -0.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // The row takes the estimate before the actual, the reverse of the order in the case table;
    // swapping them here would still compile.
    const auto events = earnings_rows_to_chart_events({EarningsRow{on(2024, 5, 10), c.estimate, c.actual, c.surprise}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].summary, c.summary);
    EXPECT_EQ(events[0].id, "earnings:2024-05-10");
    EXPECT_EQ(events[0].label, "E");
    const auto& detail = std::get<domain::EarningsEventDetail>(events[0].detail);
    EXPECT_EQ(detail.outcome, c.outcome);
  }
  // The detail keeps the unshortened figures.
  const auto kept = earnings_row_to_event({on(2024, 5, 10), dec("1.20"), dec("1.2500"), std::nullopt});
  std::string json;
  kova::json::Writer w(json);
  kova::json::write(w, kept);
  // Figures are written as strings with their trailing zeros, and absent ones as null instead of
  // being left out.
  EXPECT_NE(json.find(R"("detail":{"kind":"earnings","epsActual":"1.2500","epsEstimate":"1.20","surprisePercent":null,)"
                      R"("outcome":null})"),
            std::string::npos)
      << json;
}

TEST(ChartEventTexts, DividendAndSplitRows) {
  struct Case {
    ChartEvent event;
    std::string id, summary;
  };
  // A missing amount drops the currency from the text too, while an empty currency leaves the
  // blank after the amount, as in "Dividend 2 ". An empty ratio and one of blanks both give plain
  // "Split".
  const Case cases[] = {
      {dividend_row_to_event({on(2024, 5, 10), dec("0.2400"), "USD", {}, {}, {}, {}}), "dividend:2024-05-10",
       "Dividend 0.24 USD"},
      {dividend_row_to_event({on(2024, 5, 10), dec("0.2500"), "USD", {}, {}, {}, {}}), "dividend:2024-05-10",
       "Dividend 0.25 USD"},
      {dividend_row_to_event({on(2024, 5, 10), std::nullopt, "USD", {}, {}, {}, {}}), "dividend:2024-05-10",
       "Dividend"},
      {dividend_row_to_event({on(2024, 5, 10), dec("2.00"), "", {}, {}, {}, {}}), "dividend:2024-05-10", "Dividend 2 "},
      {split_row_to_event({on(2020, 8, 31), "4/1"}), "split:2020-08-31", "Split 4/1"},
      {split_row_to_event({on(2020, 8, 31), ""}), "split:2020-08-31", "Split"},
      {split_row_to_event({on(2020, 8, 31), "   "}), "split:2020-08-31", "Split"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(c.event.id, c.id);
    EXPECT_EQ(c.event.summary, c.summary);
  }
  // These checks pick rows of the table above by position, so a row inserted there shifts the
  // indexes used here.
  EXPECT_EQ(std::get<domain::DividendEventDetail>(cases[2].event.detail).amount, std::nullopt);
  EXPECT_EQ(std::get<domain::DividendEventDetail>(cases[0].event.detail).amount->to_string(), "0.2400");
  EXPECT_EQ(std::get<domain::SplitEventDetail>(cases[4].event.detail).ratio, "4/1");
  // The empty ratio becomes an absent one in the detail, although the blank ratio with the same
  // summary does not.
  EXPECT_EQ(std::get<domain::SplitEventDetail>(cases[5].event.detail).ratio, std::nullopt);
  EXPECT_EQ(std::get<domain::SplitEventDetail>(cases[6].event.detail).ratio, "   ");  // the blanks are kept
}

TEST(ChartEventTexts, FilingAndInsiderGroups) {
  const auto day = on(2024, 5, 10);
  // The suffix counts the filings beyond the first: a group of three reads "+2" and a group of one
  // has no suffix. The form is part of the id, which keeps two groups of the same day apart.
  const auto filings = filing_groups_to_chart_events(
      {{day, "10-Q", 1, {}, {}, {}}, {day, "8-K", 3, "https://sec/a", "0001", on(2024, 3, 31)}});
  ASSERT_EQ(filings.size(), 2u);
  EXPECT_EQ(filings[0].id, "filing:2024-05-10:10-Q");
  EXPECT_EQ(filings[0].summary, "10-Q filed");
  EXPECT_EQ(filings[1].id, "filing:2024-05-10:8-K");
  EXPECT_EQ(filings[1].summary, "8-K filed +2");

  struct Case {
    InsiderGroup group;
    std::string summary;
    domain::InsiderDirection direction;
    std::optional<std::string> total;
  };
  using D = domain::InsiderDirection;
  const std::vector<std::string> seven{"A", "B", "C", "D", "E", "F", "G"};
  // After the owners come the counts of buys, sells and other transactions, then the total. Buys
  // and sells together make the direction mixed and use the form without plurals. A zero total is
  // treated as absent, in the text and in the detail alike, and 2.5 is stored as 2, rounded to a
  // whole number with ties to even.
  const Case cases[] = {
      {{day, {"A"}, 1, 0, 0, dec("0")}, "1 insider buy", D::Buy, std::nullopt},
      {{day, {"A"}, 0, 3, 0, dec("1500")}, "3 insider sells \u00b7 $1.5K", D::Sell, "1500"},
      {{day, {"A"}, 0, 0, 2, dec("0")}, "2 insider transactions", D::Other, std::nullopt},
      {{day, {"A"}, 2, 1, 0, dec("4512000")}, "2 buy / 1 sell \u00b7 $4.5M", D::Mixed, "4512000"},
      {{day, seven, 0, 0, 1, dec("2.5")}, "1 insider transaction \u00b7 $2", D::Other, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const auto event = insider_group_to_event(c.group);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->summary, c.summary);
    const auto& detail = std::get<domain::InsiderEventDetail>(event->detail);
    EXPECT_EQ(detail.direction, c.direction);
    EXPECT_EQ(detail.total_value ? std::optional<std::string>(detail.total_value->to_string()) : std::nullopt, c.total);
    // The last case passes seven owners, so this limit is really exercised there.
    EXPECT_LE(detail.owners.size(), 6u);
  }
  // The first six owners stay in their given order and the seventh is cut.
  EXPECT_EQ(std::get<domain::InsiderEventDetail>(insider_group_to_event(cases[4].group)->detail).owners,
            (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
  // A group without a single transaction yields no event, which is why the builder returns an
  // optional.
  EXPECT_FALSE(insider_group_to_event({day, {}, 0, 0, 0, dec("0")}));
}

// ---- the kept list and the reply ----

ChartEvent marker(ChartEventType type, Date date) {
  // Builds a minimal event of the asked kind through the real builders, so the ids in the list
  // tests have the same form as those checked above. Filing ids therefore end in the form, as in
  // "filing:2024-05-10:8-K".
  switch (type) {
    case T::Earnings: return earnings_row_to_event({date, std::nullopt, std::nullopt, std::nullopt});
    case T::Dividend: return dividend_row_to_event({date, dec("1"), "USD", {}, {}, {}, {}});
    case T::Split: return split_row_to_event({date, "2/1"});
    case T::Filing: return filing_group_to_event({date, "8-K", 1, {}, {}, {}});
    // The one buy is needed: with all counts at zero the optional would be empty and could not be
    // dereferenced.
    case T::Insider: return *insider_group_to_event({date, {"A"}, 1, 0, 0, dec("0")});
  }
  return {};
}

// An id holds the kind and the date, so comparing ids checks both which events are present and
// their order.
std::vector<std::string> ids_of(const std::vector<ChartEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// The pairs keep the order of the notes, so a test comparing them also fixes that order.
std::vector<std::pair<ChartEventType, std::string>> notes_of(const std::vector<ChartEventNote>& notes) {
  std::vector<std::pair<ChartEventType, std::string>> out;
  for (const auto& n : notes) out.emplace_back(n.type, n.message);
  return out;
}

// Wraps four parts that all answered. A failed part is built directly instead, with an unexpected
// value or, for the corporate actions, an empty optional.
ChartEventSources sources_with(std::vector<ChartEvent> earnings, std::vector<ChartEvent> filings,
                               std::optional<CorporateActionRows> actions, std::vector<ChartEvent> insider) {
  return ChartEventSources{std::move(earnings), std::move(filings), std::move(actions), std::move(insider)};
}

TEST(ChartEventList, MergeNotesAndOneDaysOrder) {
  const auto day = on(2024, 5, 10);
  // The corporate actions hold one dividend and no split, so the split is the one kind left
  // without events and the one that gets a note.
  CorporateActionRows actions{{DividendRow{day, dec("0.5"), "USD", {}, {}, {}, {}}}, {}};
  auto list = merge_chart_event_sources(
      sources_with({marker(T::Earnings, day)}, {marker(T::Filing, day)}, actions, {marker(T::Insider, day)}), true);
  // Within a day the order is dividend, earnings, filing, insider, which differs from the order in
  // which the sources are handed over.
  EXPECT_EQ(ids_of(list.events), (std::vector<std::string>{"dividend:2024-05-10", "earnings:2024-05-10",
                                                           "filing:2024-05-10:8-K", "insider:2024-05-10"}));
  EXPECT_EQ(notes_of(list.notes), (std::vector<std::pair<ChartEventType, std::string>>{{T::Split, "none on file"}}));

  struct Case {
    const char* name;
    ChartEventSources sources;
    bool lse;
    std::vector<std::pair<ChartEventType, std::string>> notes;
  };
  // The failing case mixes a provider error with plain strings. None of their text reaches the
  // notes, which say "unavailable" for each. Dividends and splits share one source, so its single
  // failure makes two notes.
  const provider::ProviderError down{false, provider::ProviderId::YFinance, provider::ProviderErrorKind::Unavailable};
  Case cases[] = {
      {"nothing anywhere, with LSE", sources_with({}, {}, CorporateActionRows{}, {}), true,
       {{T::Earnings, "none on file"},
        {T::Filing, "none on file"},
        {T::Dividend, "none on file"},
        {T::Split, "none on file"},
        {T::Insider, "none on file"}}},
      {"nothing anywhere, no LSE client", sources_with({}, {}, CorporateActionRows{}, {}), false,
       {{T::Earnings, "none on file"},
        {T::Filing, "none on file"},
        {T::Dividend, "none on file"},
        {T::Split, "none on file"},
        {T::Insider, "requires an LSE API key"}}},
      {"every source failing",
       ChartEventSources{std::unexpected(down), std::unexpected(std::string("sec down")), std::nullopt,
                         std::unexpected(std::string("lse down"))},
       true,
       {{T::Earnings, "unavailable"},
        {T::Filing, "unavailable"},
        {T::Dividend, "unavailable"},
        {T::Split, "unavailable"},
        {T::Insider, "unavailable"}}},
      // Without a client whatever the insider part answered is dropped.
      {"insider events without a client", sources_with({}, {}, CorporateActionRows{}, {marker(T::Insider, day)}), false,
       {{T::Earnings, "none on file"},
        {T::Filing, "none on file"},
        {T::Dividend, "none on file"},
        {T::Split, "none on file"},
        {T::Insider, "requires an LSE API key"}}},
  };
  // The loop variable is not const because the sources are moved out of the case; the row must not
  // be read for them afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_chart_event_sources(std::move(c.sources), c.lse);
    // This also covers the last case, where an insider event was supplied but no client exists.
    EXPECT_TRUE(merged.events.empty());
    EXPECT_EQ(notes_of(merged.notes), c.notes);
  }
}

TEST(ChartEventList, RepliesCutKindsAndWindow) {
  ChartEventList list;
  // The dates straddle both ends of 2024: the day before it, its first day, one inside, its last
  // day and the day after. An off-by-one at either bound changes the result. The events are stored
  // in date order, as the reply is expected to give them.
  list.events = {marker(T::Dividend, on(2023, 12, 31)), marker(T::Earnings, on(2024, 1, 1)),
                 marker(T::Split, on(2024, 6, 1)), marker(T::Earnings, on(2024, 12, 31)),
                 marker(T::Filing, on(2025, 1, 1))};
  list.notes = {{T::Filing, "unavailable"}, {T::Dividend, "none on file"}, {T::Insider, "requires an LSE API key"}};
  using Counts = std::vector<std::pair<ChartEventType, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<ChartEventType> types;
    std::optional<std::string> start, end;
    std::vector<std::string> ids;
    Counts counts;
    std::vector<ChartEventType> notes;
  };
  // An empty list of kinds asks for all of them, in a fixed order. Counts are taken after the
  // window cut and keep kinds with zero: for 2024 the dividend and the filing both drop to 0.
  // Notes are cut by kind alone, so a window that excludes each event still returns them.
  const Case cases[] = {
      {"all kinds, open window", {}, std::nullopt, std::nullopt,
       {"dividend:2023-12-31", "earnings:2024-01-01", "split:2024-06-01", "earnings:2024-12-31", "filing:2025-01-01:8-K"},
       {{T::Earnings, 2}, {T::Dividend, 1}, {T::Split, 1}, {T::Filing, 1}, {T::Insider, 0}},
       {T::Filing, T::Dividend, T::Insider}},
      {"repeated kinds counted once, in asked order", dedupe_event_types({T::Split, T::Earnings, T::Split}),
       std::nullopt, std::nullopt, {"earnings:2024-01-01", "split:2024-06-01", "earnings:2024-12-31"},
       {{T::Split, 1}, {T::Earnings, 2}}, {}},
      {"bounds inclusive", {}, "2024-01-01", "2024-12-31",
       {"earnings:2024-01-01", "split:2024-06-01", "earnings:2024-12-31"},
       {{T::Earnings, 2}, {T::Dividend, 0}, {T::Split, 1}, {T::Filing, 0}, {T::Insider, 0}},
       {T::Filing, T::Dividend, T::Insider}},
      {"blank bounds are open", {T::Filing}, "  ", "", {"filing:2025-01-01:8-K"}, {{T::Filing, 1}}, {T::Filing}},
      {"start after end: nothing, notes still given", {T::Dividend, T::Earnings}, "2024-12-31", "2024-01-01", {},
       {{T::Dividend, 0}, {T::Earnings, 0}}, {T::Dividend}},
      {"bounds are trimmed", {T::Earnings}, " 2024-06-01 ", std::nullopt, {"earnings:2024-12-31"}, {{T::Earnings, 1}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = build_chart_events_reply("AAPL", list, c.types, c.start, c.end);
    EXPECT_EQ(reply.ticker, "AAPL");
    EXPECT_EQ(ids_of(reply.events), c.ids);
    Counts counts;
    // Counts are compared as ordered pairs, since they must follow the order in which the kinds
    // were asked.
    for (const auto& n : reply.counts) counts.emplace_back(n.type, n.count);
    EXPECT_EQ(counts, c.counts);
    std::vector<ChartEventType> notes;
    for (const auto& n : reply.errors) notes.push_back(n.type);
    EXPECT_EQ(notes, c.notes);
  }
  std::string json;
  kova::json::Writer w(json);
  // With no events the array is still written, and the asked kind still gets its zero count.
  kova::json::write(w, build_chart_events_reply("X", ChartEventList{{}, {{T::Split, "unavailable"}}}, {T::Split}, {}, {}));
  EXPECT_EQ(json, R"({"ticker":"X","events":[],"counts":[{"type":"split","count":0}],)"
                  R"("errors":[{"type":"split","message":"unavailable"}]})");
}

TEST(ChartEventList, WindowChecks) {
  // A bound must be a real calendar date, not just text of the right shape: month 13 and 30
  // February are refused. Absent, empty and blank bounds pass because they mean an open side.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},          {"   ", true},         {"2024-05-10", true},
      {" 2024-05-10 ", true}, {"2024-13-01", false}, {"2024-02-30", false}, {"10/05/2024", false},
      {"yesterday", false},
  };
  for (const auto& [bound, ok] : cases) {
    SCOPED_TRACE(bound.value_or("(absent)"));
    // Each value is tried once as the start and once as the end with the other side absent, so a
    // result can come from just that one bound.
    EXPECT_EQ(check_event_window(bound, std::nullopt).has_value(), ok);
    const auto as_end = check_event_window(std::nullopt, bound);
    EXPECT_EQ(as_end.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(as_end.error().kind(), AppErrorKind::InvalidMarketRequest);
    }
  }
}

// Runs the cached loader against a scripted source. Each call to the source adds its key to the
// list, so the length of that list tells a cache hit from a miss. The clock moves only when a test
// advances it, which makes ages exact to the second.
class CachedLists : public ::testing::Test {
 protected:
  std::expected<ChartEventList, AppError> load(std::string ticker) {
    // The source keeps a pointer to the fixture, so it must not outlive it; blocking until the
    // load finishes keeps it within that bound.
    ChartEventSourcesLoad source = [this](std::string key) { return scripted(this, std::move(key)); };
    // The value call unwraps the result of the blocking run itself; the loader's own success or
    // error is handed back to the test. The final argument says that an LSE client is present.
    return kova::testkit::block_on(runtime,
        load_chart_event_list(std::move(ticker), cache, std::move(source), true)).value();
  }
  // A static function taking its state as parameters keeps the pointer and the key in the
  // coroutine's own frame, so nothing depends on the lambda that started it still existing after a
  // suspension.
  static async::Task<std::expected<ChartEventSources, AppError>> scripted(CachedLists* self, std::string key) {
    // Recorded before the failure check, so failed attempts count as source calls too.
    self->keys.push_back(key);
    if (self->clients_fail) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    co_return sources_with({marker(T::Earnings, on(2024, 5, 10))}, {}, CorporateActionRows{}, {});
  }

  std::vector<std::string> keys;
  bool clients_fail = false;
  TtlCache<ChartEventList> cache;
  // Must stay above the runtime: members are initialised in declaration order, and the runtime's
  // options copy this pointer. The cache is also declared earlier, so it is destroyed after the
  // runtime.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
};

TEST_F(CachedLists, ThirtyMinutesPerTickerWhateverTheCut) {
  // The ticker is trimmed and put in capitals before it reaches the source, and the later loads of
  // "BRK.B" hit the same entry.
  auto first = load(" brk.b ");
  ASSERT_TRUE(first);
  EXPECT_EQ(keys, std::vector<std::string>{"BRK.B"});
  clock->advance(std::chrono::seconds(1799));
  // This read does not renew the entry. Age runs from the time of storing; otherwise the load one
  // second later would still be a hit.
  EXPECT_EQ(load("BRK.B"), first);
  EXPECT_EQ(keys.size(), 1u);
  clock->advance(std::chrono::seconds(1));  // exactly 1,800 s old: stale
  ASSERT_TRUE(load("BRK.B"));
  EXPECT_EQ(keys.size(), 2u);

  clients_fail = true;
  auto failed = load("MSFT");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::ProviderOperationFailed);
  // The one entry is BRK.B, whose reload replaced the old list instead of adding a second.
  EXPECT_EQ(runtime.block_on(cache.size()).value(), 1u);  // failures are not kept
  // The source is still set to fail here, so getting the invalid-request error instead of the
  // provider one shows that the blank ticker is refused before the source is asked.
  auto blank = load("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), AppErrorKind::InvalidMarketRequest);
}

TEST_F(CachedLists, TheSixtyFifthTickerEvictsTheOneStoredLongestAgo) {
  for (int i = 0; i < 64; ++i) {
    // Stepping one second per load gives each entry its own storing time, with T0 the oldest. The
    // 64 seconds in total stay far below the 1,800 at which entries go stale, so a later miss can
    // come only from eviction.
    ASSERT_TRUE(load("T" + std::to_string(i)));
    clock->advance(std::chrono::seconds(1));
  }
  // If reads counted as use, this one would protect T0 and the next load would push out T1
  // instead.
  ASSERT_TRUE(load("T0"));  // read, not stored again
  ASSERT_TRUE(load("T64"));
  EXPECT_EQ(runtime.block_on(cache.size()).value(), 64u);
  // Cleared so that the final check sees just the two loads that follow.
  keys.clear();
  // T1 has to be read first: loading the missing T0 into the full cache stores it again and would
  // push out T1, by then the oldest.
  ASSERT_TRUE(load("T1"));
  ASSERT_TRUE(load("T0"));
  EXPECT_EQ(keys, std::vector<std::string>{"T0"});
}

}  // namespace
}  // namespace kova::app::chart_events
