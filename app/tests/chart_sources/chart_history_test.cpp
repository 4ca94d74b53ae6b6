// Chart history: window planning, the bar steps, the cache and the loader's provider chain.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "chart_sources/chart_history.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::app::chart_history {
namespace {

using namespace std::chrono_literals;
using domain::AssetClass;
using domain::ChartDailyRange;
using domain::DailyChartWindow;
using domain::IntradayChartWindow;
using domain::RangeChartWindow;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;

// The parse result is used unchecked, here and in dec, so pass well-formed literals.
Instant at(std::string_view text) { return *timetext::parse_rfc3339(text); }
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }
domain::Price price(std::string_view v) { return domain::Price{dec(v), "USD", domain::PriceKind::Last}; }
PriceBar bar(std::string_view time, std::string_view o, std::string_view h, std::string_view l, std::string_view c,
             std::string_view volume = "10") {
  return PriceBar{at(time), price(o), price(h), price(l), price(c), dec(volume)};
}
// All four prices are equal, so a test can recognise a bar by its close alone.
PriceBar simple_bar(std::string_view time, std::string_view close = "100") { return bar(time, close, close, close, close); }

// The first number is the minutes of bars in a day and the second the trading days in a week. Five
// stock days of minute bars are 5 × 960 = 4800, which fits the limit of 5000; a sixth would not.
const MarketShape kStocks{960, 5};
const MarketShape kContinuous{1440, 7};

// ---- planning ----

TEST(TrimWindow, WeeklyAndMonthlyAreRefusedForEveryWindow) {
  const auto now = at("2024-03-06T15:00:00Z");
  const ChartHistoryWindow windows[] = {DailyChartWindow{ChartDailyRange::Ytd}, IntradayChartWindow{5},
                                        RangeChartWindow{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")}};
  for (const auto& w : windows) {
    // Both functions must give the same verdict: trim_window refuses with InvalidRequest and
    // window_fits_interval answers false.
    for (auto interval : {BarInterval::OneWeek, BarInterval::OneMonth}) {
      EXPECT_EQ(trim_window(interval, w, kStocks, now).error(), ProviderErrorKind::InvalidRequest);
      EXPECT_FALSE(window_fits_interval(interval, w));
    }
  }
}

// Ten days of minute bars would be 9600, so the plan is cut to five. From 04:00 market time the
// limit is 5 × 960 + 10 = 4810; one second earlier it is the full 5000.
TEST(TrimWindow, IntradayShortensAndCountsTheEarlyHours) {
  struct Case {
    const char* now;
    std::uint16_t bar_limit;
  };
  // 10:00 market time is 15:00 UTC; 03:59:59 is 08:59:59 UTC.
  const Case cases[] = {{"2024-03-06T15:00:00Z", 4810}, {"2024-03-06T08:59:59Z", 5000}, {"2024-03-06T09:00:00Z", 4810}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto plan = trim_window(BarInterval::OneMinute, IntradayChartWindow{10}, kStocks, at(c.now));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->bar_limit, c.bar_limit);
    ASSERT_EQ(plan->notices.size(), 1u);
    EXPECT_EQ(plan->notices[0],
              "Window shortened to the most recent 5 trading days; the provider serves at most 5000 bars per request.");
    EXPECT_EQ(plan->fetch_interval, BarInterval::OneMinute);
  }
}

// Starts fall on midnight market time, which is 05:00 UTC on these dates. On Monday at 03:00 the
// stock day has not begun, so one day means Friday; the continuous market counts Saturday and
// Sunday as days.
TEST(TrimWindow, IntradayStartSkipsWeekendsForStocksOnly) {
  struct Case {
    const char* now;
    std::uint16_t days;
    MarketShape shape;
    const char* start;
  };
  const Case cases[] = {
      {"2024-03-04T08:00:00Z", 1, kStocks, "2024-03-01T05:00:00Z"},      // Monday 03:00 market time
      {"2024-03-02T17:00:00Z", 1, kStocks, "2024-03-01T05:00:00Z"},      // Saturday noon
      {"2024-03-06T15:00:00Z", 3, kStocks, "2024-03-04T05:00:00Z"},      // Wednesday: Mon..Wed
      {"2024-03-04T08:00:00Z", 3, kContinuous, "2024-03-02T05:00:00Z"},  // continuous: no skip, no early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto plan = trim_window(BarInterval::FiveMinutes, IntradayChartWindow{c.days}, c.shape, at(c.now));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->start, at(c.start));
    // The end stays at now even when the market is closed, as in the Saturday case.
    EXPECT_EQ(plan->end, at(c.now));
  }
}

// The fetched length divides the wanted one: 30 minutes is two bars of 15, four hours is four of
// 60, six hours is six. No aggregate length means that the bars are used as fetched.
TEST(TrimWindow, AggregatedIntervalsFetchShorterBars) {
  const auto now = at("2024-03-06T15:00:00Z");
  struct Case {
    BarInterval interval;
    BarInterval fetch;
    std::optional<std::uint64_t> minutes;
  };
  const Case cases[] = {{BarInterval::ThirtyMinutes, BarInterval::FifteenMinutes, 30},
                        {BarInterval::FourHours, BarInterval::OneHour, 240},
                        {BarInterval::SixHours, BarInterval::OneHour, 360},
                        {BarInterval::OneHour, BarInterval::OneHour, std::nullopt}};
  for (const auto& c : cases) {
    auto plan = trim_window(c.interval, IntradayChartWindow{2}, kStocks, now);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->fetch_interval, c.fetch);
    EXPECT_EQ(plan->aggregate_minutes, c.minutes);
  }
}

// Year to date begins at midnight UTC on 1 January, unlike the intraday starts, which follow
// market time.
TEST(TrimWindow, DailyRangesAndLimits) {
  const auto now = at("2024-03-06T15:00:00Z");
  auto ytd = trim_window(BarInterval::OneDay, DailyChartWindow{ChartDailyRange::Ytd}, kStocks, now);
  ASSERT_TRUE(ytd);
  EXPECT_EQ(ytd->start, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(ytd->bar_limit, 370);
  auto five = trim_window(BarInterval::OneDay, DailyChartWindow{ChartDailyRange::FiveYears}, kContinuous, now);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->bar_limit, 1862);
  // Five years are counted as 5 × 365 + 1 = 1826 days back from now, keeping the time of day. The
  // bar limit of 1862 leaves room for one bar a day on a continuous market.
  EXPECT_EQ(five->start, now - std::chrono::days(1826));
  auto max = trim_window(BarInterval::OneDay, DailyChartWindow{ChartDailyRange::Max}, kContinuous, now);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->bar_limit, 5000);
  EXPECT_FALSE(trim_window(BarInterval::OneHour, DailyChartWindow{ChartDailyRange::Ytd}, kStocks, now));
}

TEST(TrimWindow, RangeWindows) {
  const auto now = at("2024-03-06T15:00:00Z");
  // An end in the future becomes now.
  auto future = trim_window(BarInterval::OneDay, RangeChartWindow{at("2024-01-01T00:00:00Z"), at("2030-01-01T00:00:00Z")},
                            kStocks, now);
  ASSERT_TRUE(future);
  EXPECT_EQ(future->end, now);
  // Moving a future end back to now is silent; the notices report windows shortened by the bar
  // limit.
  EXPECT_TRUE(future->notices.empty());
  // Start equal to end is refused.
  EXPECT_FALSE(trim_window(BarInterval::OneDay, RangeChartWindow{now, now}, kStocks, now));
  // 30 days of minutes for a stock: shortened to 7 calendar days before the end.
  const auto end = at("2024-03-01T20:00:00Z");
  // Five stock days of 960 minutes fit into 5000 bars, and five trading days span seven calendar
  // days, so the start moves to 23 February while the end stays.
  auto shortened = trim_window(BarInterval::OneMinute, RangeChartWindow{end - std::chrono::days(30), end}, kStocks, now);
  ASSERT_TRUE(shortened);
  EXPECT_EQ(shortened->start, end - std::chrono::days(7));
  ASSERT_EQ(shortened->notices.size(), 1u);
  EXPECT_EQ(shortened->notices[0],
            "Window shortened to the 5 trading days before 2024-03-01; the provider serves at most 5000 bars per request.");
}

TEST(WindowFitsInterval, TheCommandTable) {
  const auto start = at("2000-01-01T00:00:00Z");
  // The longest range is 6935 days, or 19 × 365. The limit is inclusive: the table accepts exactly
  // this length and refuses one nanosecond more.
  const auto longest = start + std::chrono::seconds(599'184'000);
  struct Case {
    BarInterval interval;
    ChartHistoryWindow window;
    bool fits;
  };
  // Intraday windows run from 1 to 183 days inclusive, so 0 and 184 probe both edges. A range must
  // have a positive length, hence the refused one with equal ends.
  const Case cases[] = {
      {BarInterval::OneDay, DailyChartWindow{ChartDailyRange::Max}, true},
      {BarInterval::OneHour, DailyChartWindow{ChartDailyRange::Max}, false},
      {BarInterval::SixHours, IntradayChartWindow{1}, true},
      {BarInterval::SixHours, IntradayChartWindow{183}, true},
      {BarInterval::SixHours, IntradayChartWindow{0}, false},
      {BarInterval::SixHours, IntradayChartWindow{184}, false},
      {BarInterval::OneDay, IntradayChartWindow{1}, false},
      {BarInterval::OneDay, RangeChartWindow{start, longest}, true},
      {BarInterval::OneDay, RangeChartWindow{start, longest + 1ns}, false},
      {BarInterval::OneMinute, RangeChartWindow{start, start}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(window_fits_interval(cases[i].interval, cases[i].window), cases[i].fits);
  }
}

// ---- bar steps ----

TEST(SortDedup, LaterDuplicateWinsInTimeOrder) {
  auto sorted = sort_dedup_bars({simple_bar("2024-03-01T10:00:00Z", "3"), simple_bar("2024-03-01T09:00:00Z", "1"),
                                 simple_bar("2024-03-01T10:00:00Z", "4")});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].close.value, dec("1"));
  EXPECT_EQ(sorted[1].close.value, dec("4"));
}

TEST(Bucket, FourHoursAnchoredAtTheMarketDaysFirstBar) {
  // 04:00 market time is 09:00 UTC; bars every hour to 19:00 market time, then one after midnight.
  std::vector<PriceBar> bars;
  // The hour runs to 24, written as 00:00 UTC on 6 March, which is still 19:00 on 5 March in
  // market time. The 16 bars must fill four buckets of four, with no break at UTC midnight.
  for (int h = 9; h <= 24; ++h) {
    bars.push_back(bar(fmt::format("2024-03-0{}T{:02}:00:00Z", h < 24 ? 5 : 6, h % 24), "10", "11", "9", "10", "1"));
  }
  bars.push_back(bar("2024-03-06T05:30:00Z", "10", "12", "9", "10", "1"));  // 00:30 market time, next day
  auto bucketed = bucket_bars_by_minutes(bars, 240);
  ASSERT_TRUE(bucketed);
  const auto& buckets = *bucketed;
  ASSERT_EQ(buckets.size(), 5u);
  EXPECT_EQ(buckets[0].observed_at, at("2024-03-05T09:00:00Z"));
  EXPECT_EQ(buckets[1].observed_at, at("2024-03-05T13:00:00Z"));
  EXPECT_EQ(buckets[2].observed_at, at("2024-03-05T17:00:00Z"));
  EXPECT_EQ(buckets[3].observed_at, at("2024-03-05T21:00:00Z"));
  EXPECT_EQ(buckets[0].volume, dec("4"));
  // The new market day sets a new anchor at its own first bar. Counting on from the day before
  // would have put this bar into a bucket starting at 05:00 UTC.
  EXPECT_EQ(buckets[4].observed_at, at("2024-03-06T05:30:00Z"));
}

// The odd currency marks the first bar's high. With both highs at 12 it must survive, so the high
// is replaced on a strictly greater value and not on an equal one.
TEST(Bucket, EqualHighKeepsTheBucketsPrice) {
  auto first = bar("2024-03-05T15:00:00Z", "10", "12", "9", "11");
  first.high.currency = "GBX";
  auto second = bar("2024-03-05T15:15:00Z", "11", "12", "8", "10.5");
  auto bucketed = bucket_bars_by_minutes({first, second}, 30);
  ASSERT_TRUE(bucketed);
  const auto& buckets = *bucketed;
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0].high.currency, "GBX");
  EXPECT_EQ(buckets[0].low.value, dec("8"));
  EXPECT_EQ(buckets[0].close.value, dec("10.5"));
  EXPECT_EQ(buckets[0].open.value, dec("10"));
}

// One volume of 5e28 fits the decimal, whose top is about 7.9e28, but two add up to 1e29.
// Four-hour buckets need that sum and the whole call fails; hourly buckets add nothing, so the
// same bars pass.
TEST(Bucket, AVolumeSumBeyondTheDecimalRangeFailsTheBuckets) {
  const std::string huge = "50000000000000000000000000000";  // 5e28
  const std::vector<PriceBar> hours{bar("2024-03-05T15:00:00Z", "10", "11", "9", "10", huge),
                                    bar("2024-03-05T16:00:00Z", "10", "11", "9", "10", huge)};
  EXPECT_FALSE(bucket_bars_by_minutes(hours, 240));
  auto apart = bucket_bars_by_minutes(hours, 60);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->size(), 2u);
}

TEST(HeikinAshi, MeansOfPricesNearTheDecimalRangeAreFormed) {
  // The sums of these prices leave the decimal range; their means do not.
  struct Case {
    std::vector<std::string> first;  // open, high, low, close
    std::vector<std::string> second;
    std::string close;
    std::string open;                // of the second bar
  };
  // This is 2^96 − 1. In the last case the mean of 1, top, 1 and top is (1 + top) / 2 = 2^95, an
  // exact whole number, so any rounding on the way would show.
  const std::string top = "79228162514264337593543950335";
  const std::vector<Case> cases{
      {{"30000000000000000000000000000", "30000000000000000000000000000", "30000000000000000000000000000",
        "30000000000000000000000000000"},
       {"30000000000000000000000000000", "30000000000000000000000000000", "30000000000000000000000000000",
        "30000000000000000000000000000"},
       "30000000000000000000000000000", "30000000000000000000000000000"},
      {{top, top, top, top}, {top, top, top, top}, top, top},
      {{"1", top, "1", top}, {"1", top, "1", top}, "39614081257132168796771975168", "39614081257132168796771975168"},
  };
  for (const auto& c : cases) {
    ChartHistoryResponse response;
    response.bars = {bar("2024-03-05T15:00:00Z", c.first[0], c.first[1], c.first[2], c.first[3]),
                     bar("2024-03-06T15:00:00Z", c.second[0], c.second[1], c.second[2], c.second[3])};
    const auto with = attach_heikin_ashi(response, true);
    ASSERT_TRUE(with.heikin_ashi_bars);
    ASSERT_EQ(with.heikin_ashi_bars->size(), 2u);
    // The second bar is checked because its open is the mean of the first derived bar's open and
    // close, so it also exercises the carried values.
    EXPECT_EQ((*with.heikin_ashi_bars)[1].close.value, dec(c.close)) << c.close;
    EXPECT_EQ((*with.heikin_ashi_bars)[1].open.value, dec(c.open)) << c.open;
  }
}

TEST(HeikinAshi, OneBarAndEmpty) {
  ChartHistoryResponse response;
  EXPECT_FALSE(attach_heikin_ashi(response, false).heikin_ashi_bars);
  // The fallback holds one bar, so a missing list would have size 1 and fail. The result must be
  // present but empty.
  EXPECT_EQ(attach_heikin_ashi(response, true).heikin_ashi_bars.value_or(std::vector<PriceBar>{PriceBar{}}).size(), 0u);
  response.bars = {bar("2024-03-05T15:00:00Z", "10", "12", "9", "11")};
  const auto with = attach_heikin_ashi(response, true);
  ASSERT_TRUE(with.heikin_ashi_bars.has_value());
  const std::vector<PriceBar>& ha = with.heikin_ashi_bars.value();
  ASSERT_EQ(ha.size(), 1u);
  // The first bar has no predecessor, so its open is (10 + 11) / 2 = 10.5. Its close is (10 + 12 +
  // 9 + 11) / 4 = 10.5 as well.
  EXPECT_EQ(ha[0].open.value, dec("10.5"));
  EXPECT_EQ(ha[0].close.value, dec("10.5"));
  EXPECT_EQ(ha[0].high.value, dec("12"));
  EXPECT_EQ(ha[0].low.value, dec("9"));
  // The inputs are Last prices; derived bars are marked Model so that they can be told from traded
  // prices.
  EXPECT_EQ(ha[0].open.kind, domain::PriceKind::Model);
}

// The filter edits the vector in place and returns how many bars it removed. A Saturday bar with a
// range of 0.02 on a price of 100 goes for stocks but stays for other markets.
TEST(BarFilter, WeekendFlatBarsOfStocksAndUnusableBars) {
  const auto saturday = bar("2024-03-02T15:00:00Z", "100.01", "100.02", "100.00", "100.01");
  std::vector<PriceBar> stock{saturday};
  EXPECT_EQ(filter_bars(stock, true), 1u);
  std::vector<PriceBar> fx{saturday};
  EXPECT_EQ(filter_bars(fx, false), 0u);
  // The first bar has a close of zero and the second a low of 2 above its high of 1; both go
  // whatever the market.
  std::vector<PriceBar> bad{bar("2024-03-04T15:00:00Z", "1", "1", "1", "0"), bar("2024-03-04T16:00:00Z", "1", "1", "2", "1")};
  EXPECT_EQ(filter_bars(bad, false), 2u);
}

// ---- loader ----

// A provider whose history answers come from a script; it records the queries.
class ScriptedProvider final : public provider::MarketDataProvider {
 public:
  using Answer = std::function<provider::ProviderResult<domain::PriceHistory>(const domain::HistoryRequest&)>;
  // Until a script is set the provider fails as Unavailable, so a test that forgets an answer does
  // not get bars by accident.
  explicit ScriptedProvider(ProviderId id) : id_(id) {
    answer_ = [id](const domain::HistoryRequest&) -> provider::ProviderResult<domain::PriceHistory> {
      return std::unexpected(ProviderError{false, id, ProviderErrorKind::Unavailable});
    };
  }

  // The lock is needed because the test thread changes the script while runtime workers may be
  // reading it.
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The next request waits until release() (a slow provider).
  void hold() { held_ = true; }
  // The flag is cleared first so that new requests pass straight through; cancelling the token
  // then wakes those already waiting.
  void release() {
    held_ = false;
    release_.cancel();
  }
  int calls() const { return calls_.load(); }
  std::vector<domain::HistoryRequest> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  ProviderId id() const noexcept override { return id_; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return {}; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest, async::CancellationToken) override {
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(ProviderError{false, id_, ProviderErrorKind::CapabilityUnavailable});
  }
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                                      async::CancellationToken token) override {
    // The call is counted and recorded before any waiting, so a held request already shows in
    // calls() and queries().
    ++calls_;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(request);
      // The script is copied under the lock and run after it is released, so the mutex is not held
      // across the suspension below.
      answer = answer_;
    }
    if (held_) {
      auto wait = release_.cancelled();
      // The wait ends on release or on the caller's own cancellation; the latter yields a
      // Cancelled error and the script is not run.
      auto either = co_await token.run_until_cancelled(std::move(wait));
      if (!either) co_return std::unexpected(ProviderError{false, id_, ProviderErrorKind::Cancelled});
    }
    co_return answer(request);
  }

 private:
  ProviderId id_;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<domain::HistoryRequest> queries_;
  std::atomic<int> calls_{0};
  std::atomic<bool> held_{false};
  async::CancellationToken release_;
};

domain::Instrument instrument(AssetClass asset_class, std::string id = "equity:AAPL") {
  domain::Instrument i;
  i.id = std::move(id);
  i.symbol = "AAPL";
  i.display_name = "Apple";
  i.asset_class = asset_class;
  i.currency = "USD";
  return i;
}

ChartHistoryRequest daily_request(AssetClass asset_class = AssetClass::Equity) {
  ChartHistoryRequest r;
  r.instrument = instrument(asset_class);
  r.provider_symbol = "AAPL";
  r.interval = BarInterval::OneDay;
  r.window = DailyChartWindow{ChartDailyRange::OneYear};
  return r;
}

provider::ProviderResult<domain::PriceHistory> bars_answer(ProviderId id, std::vector<PriceBar> bars) {
  domain::PriceHistory h;
  h.provider = id;
  h.bars = std::move(bars);
  return h;
}
provider::ProviderResult<domain::PriceHistory> failure(ProviderId id, ProviderErrorKind kind = ProviderErrorKind::Unavailable) {
  return std::unexpected(ProviderError{false, id, kind});
}

struct Loader : ::testing::Test {
  // Wednesday 2024-03-06 15:00 UTC.
  std::shared_ptr<async::ManualClock> clock =
      std::make_shared<async::ManualClock>(async::WallTime(at("2024-03-06T15:00:00Z").time_since_epoch()));
  // The runtime takes the manual clock declared above it, so cache ages move only when a test
  // advances the clock.
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<ChartHistoryCache> cache = std::make_shared<ChartHistoryCache>();
  std::shared_ptr<ScriptedProvider> lse = std::make_shared<ScriptedProvider>(ProviderId::LondonStrategicEdge);
  std::shared_ptr<ScriptedProvider> yahoo = std::make_shared<ScriptedProvider>(ProviderId::YFinance);
  log::Capture capture;

  // The outer result, which tells whether the runtime finished the task, is checked and stripped
  // here, leaving tests the provider's result. Without the keyless feed the loader gets a null
  // provider.
  provider::ProviderResult<ChartHistoryResponse> load(ChartHistoryRequest request, bool with_keyless = true) {
    std::shared_ptr<provider::MarketDataProvider> keyless;
    if (with_keyless) keyless = yahoo;
    auto r = rt.block_on(load_history(std::move(request), cache, lse, keyless, async::CancellationToken{}));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Daily bars starting `offset` after the one-year plan start.
  std::vector<PriceBar> daily_from(std::chrono::seconds offset, int count = 3) {
    std::vector<PriceBar> out;
    // The base is the clock's first reading and does not follow later advances: 365 days back is
    // Tuesday 7 March 2023.
    const auto start = at("2024-03-06T15:00:00Z") - std::chrono::days(365) + offset;
    for (int i = 0; i < count; ++i) {
      auto t = start + std::chrono::days(i);
      // The range from 98 to 102 is wide on purpose. Longer runs reach a Saturday, and a nearly
      // flat bar there would be filtered out for stocks.
      out.push_back(bar(timetext::format_rfc3339(t), "100", "102", "98", "100"));
    }
    return out;
  }
};

TEST_F(Loader, DailyChartIsCachedForTenMinutesAndSharedAcrossHeikinAshi) {
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(0s)); });
  auto first = load(daily_request());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bars.size(), 3u);
  EXPECT_FALSE(first->heikin_ashi_bars);
  auto with_ha = daily_request();
  with_ha.include_heikin_ashi = true;
  auto second = load(with_ha);
  ASSERT_TRUE(second);
  // The first response was cached without the derived bars, yet it serves this request too, so
  // they are not part of the key and are added on the way out.
  EXPECT_EQ(lse->calls(), 1);
  ASSERT_TRUE(second->heikin_ashi_bars);
  EXPECT_EQ(second->heikin_ashi_bars->size(), 3u);
  EXPECT_EQ(second->requested_at, first->requested_at);
  // Exactly 600 seconds is already too old, so the next load asks the provider again.
  clock->advance(600s);
  ASSERT_TRUE(load(daily_request()));
  EXPECT_EQ(lse->calls(), 2);
  // The plan went to the provider.
  const auto q = lse->queries().front();
  EXPECT_EQ(q.limit, 370);
  EXPECT_EQ(q.interval, BarInterval::OneDay);
}

// Both requests carry the same instrument id and differ in the provider symbol alone. Sharing an
// entry would show one listing's prices under the other.
TEST_F(Loader, KeyHoldsTheProviderSymbol) {
  lse->answer([&](const auto& q) {
    return bars_answer(ProviderId::LondonStrategicEdge, {simple_bar("2023-03-08T15:00:00Z", q.provider_symbol == "AAPL" ? "1" : "2")});
  });
  auto a = load(daily_request());
  auto other = daily_request();
  other.provider_symbol = "AAPL.L";
  auto b = load(other);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(lse->calls(), 2);
  EXPECT_EQ(a->bars[0].close.value, dec("1"));
  EXPECT_EQ(b->bars[0].close.value, dec("2"));
}

TEST_F(Loader, CoverageFallbackOnlyBeyondThirtyDays) {
  yahoo->answer([&](const auto&) { return bars_answer(ProviderId::YFinance, daily_from(0s, 5)); });
  // A first bar exactly 30 days after the planned start is still accepted, so the keyless feed is
  // not asked.
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(std::chrono::days(30))); });
  auto exact = load(daily_request());
  ASSERT_TRUE(exact);
  EXPECT_EQ(yahoo->calls(), 0);
  EXPECT_EQ(exact->provider, ProviderId::LondonStrategicEdge);

  // The cached answer has to expire first. The advance also moves the planned start by 601
  // seconds, but bars beginning 31 days after the old start remain more than 30 days late.
  clock->advance(601s);
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(std::chrono::days(31))); });
  auto late = load(daily_request());
  ASSERT_TRUE(late);
  EXPECT_EQ(yahoo->calls(), 1);
  EXPECT_EQ(late->provider, ProviderId::YFinance);
  EXPECT_EQ(late->bars.size(), 5u);
  EXPECT_EQ(capture.events("chart_history_coverage_fallback").size(), 1u);
  EXPECT_EQ(capture.events("chart_history_coverage_fallback")[0].line,
            "event=chart_history_coverage_fallback provider=YFinance");
}

TEST_F(Loader, OutageFallsBackToKeylessThenToTheLastBars) {
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(0s)); });
  ASSERT_TRUE(load(daily_request()));

  // LSE fails: the keyless feed answers with the notice.
  clock->advance(601s);
  lse->answer([&](const auto&) { return failure(ProviderId::LondonStrategicEdge); });
  yahoo->answer([&](const auto&) { return bars_answer(ProviderId::YFinance, daily_from(0s, 4)); });
  auto outage = load(daily_request());
  ASSERT_TRUE(outage);
  EXPECT_EQ(outage->provider, ProviderId::YFinance);
  EXPECT_EQ(outage->warnings, std::vector<std::string>{std::string(stale_notice())});
  ASSERT_EQ(capture.events("chart_history_outage_fallback").size(), 1u);
  EXPECT_EQ(capture.events("chart_history_outage_fallback")[0].line,
            "event=chart_history_outage_fallback reason=\"provider operation failed: provider=LondonStrategicEdge "
            "kind=Unavailable\"");

  // Both fail 59 minutes later: the last bars with the refresh notice.
  clock->advance(59min);
  yahoo->answer([&](const auto&) { return failure(ProviderId::YFinance); });
  auto stale = load(daily_request());
  ASSERT_TRUE(stale);
  // Four bars identify the keyless answer; the earlier LSE one had three.
  EXPECT_EQ(stale->bars.size(), 4u);
  EXPECT_EQ(stale->warnings.back(), "The provider refresh failed; showing the last loaded bars.");
  EXPECT_EQ(capture.events("chart_history_stale").size(), 1u);

  // 61 minutes after the last store: the LSE error.
  clock->advance(2min);
  auto failed = load(daily_request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().provider, ProviderId::LondonStrategicEdge);
  EXPECT_EQ(failed.error().kind, ProviderErrorKind::Unavailable);
}

// The keyless feed has bars ready, so the zero call count shows that it was skipped for the asset
// class and not for want of an answer.
TEST_F(Loader, CurrencyPairsNeverAskTheKeylessFeed) {
  lse->answer([&](const auto&) { return failure(ProviderId::LondonStrategicEdge, ProviderErrorKind::RateLimited); });
  yahoo->answer([&](const auto&) { return bars_answer(ProviderId::YFinance, daily_from(0s)); });
  auto r = load(daily_request(AssetClass::Currency));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProviderErrorKind::RateLimited);
  EXPECT_EQ(yahoo->calls(), 0);
}

TEST_F(Loader, EmptyAnswerIsReturnedAndNotStored) {
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, {}); });
  auto r = load(daily_request(AssetClass::Index));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bars.empty());
  // A stored empty answer would keep the chart blank for as long as the entry stayed fresh.
  EXPECT_EQ(cache->size_for_tests(), 0u);
}

TEST_F(Loader, SameKeyWaitsForTheFirstLoadAndOtherKeysDoNot) {
  lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(0s)); });
  lse->hold();
  auto first = rt.spawn(load_history(daily_request(AssetClass::Index), cache, lse, nullptr, async::CancellationToken{}));
  // Whichever task starts first, one loads and the other waits for it, so the single call counted
  // below does not depend on scheduling.
  auto twin = rt.spawn(load_history(daily_request(AssetClass::Index), cache, lse, nullptr, async::CancellationToken{}));
  // A chart of another instrument is not held up by the slow one.
  auto other_request = daily_request(AssetClass::Index);
  other_request.instrument.id = "index:SPX";
  auto other_lse = std::make_shared<ScriptedProvider>(ProviderId::LondonStrategicEdge);
  other_lse->answer([&](const auto&) { return bars_answer(ProviderId::LondonStrategicEdge, daily_from(0s)); });
  // This load shares the cache but has its own provider, as the first is held. It would hang here
  // if waiting were for the whole cache and not per key.
  auto other = rt.block_on(load_history(other_request, cache, other_lse, nullptr, async::CancellationToken{}));
  ASSERT_TRUE(other && *other);
  EXPECT_FALSE(first.is_finished());
  // Release comes after the check that the first load is still pending, and before the joins,
  // which would otherwise block.
  lse->release();
  auto a = first.join_blocking();
  auto b = twin.join_blocking();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(lse->calls(), 1);
  EXPECT_EQ((*a)->bars, (*b)->bars);
}

TEST(CachePut, EvictsTheEarliestStoredAtCapacity) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 1, .clock = clock}};
  ChartHistoryCache cache;
  ChartHistoryResponse r;
  r.bars = {simple_bar("2024-03-01T10:00:00Z")};
  for (int i = 0; i < 32; ++i) {
    // One second between stores gives the keys distinct ages, making k0 the earliest and k1 the
    // next.
    rt.block_on(cache.put("k" + std::to_string(i), r));
    clock->advance(1s);
  }
  rt.block_on(cache.put("k32", r));
  EXPECT_EQ(cache.size_for_tests(), 32u);
  // The first dereference takes the runtime's result and leaves the optional entry. All entries
  // are well under the one-hour limit, so a miss means eviction.
  EXPECT_FALSE(*rt.block_on(cache.lookup("k0", 1h)));
  EXPECT_TRUE(*rt.block_on(cache.lookup("k1", 1h)));
  // Replacing an existing key at capacity also evicts the earliest first.
  rt.block_on(cache.put("k5", r));
  EXPECT_FALSE(*rt.block_on(cache.lookup("k1", 1h)));
  EXPECT_EQ(cache.size_for_tests(), 31u);
}

}  // namespace
}  // namespace kova::app::chart_history
