// The close series loader and the statistics, ratio-analysis and dividends loaders over
// scripted market-data providers, a scripted LSE transport and a Yahoo fake, on a manual clock.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chart_sources/chart_history.hpp"
#include "company/close_series.hpp"
#include "company/dividends_loader.hpp"
#include "company/ratio_series_loader.hpp"
#include "company/statistics_loader.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {
namespace {

using namespace std::chrono;
using domain::InstrumentSearchHit;
using domain::PriceBar;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;
using testkit::Reply;

// value() throws on a text that does not parse, so a mistyped time stops the test at once.
kova::timetext::Instant at(std::string_view text) { return kova::timetext::parse_rfc3339(text).value(); }

// Builds a listing whose symbol and provider symbol are equal. The default score and provider suit
// tests where neither decides; the choice tests pass their own.
InstrumentSearchHit hit(std::string symbol, std::string name, std::uint16_t score = 500,
                        ProviderId provider = ProviderId::LondonStrategicEdge) {
  InstrumentSearchHit h;
  h.instrument.id = "equity:" + symbol;
  h.instrument.symbol = symbol;
  h.instrument.display_name = std::move(name);
  h.instrument.asset_class = domain::AssetClass::Equity;
  h.instrument.currency = "USD";
  h.provider = provider;
  // The move comes last among the uses of symbol, because the id and the instrument's symbol are
  // copied from it first.
  h.provider_symbol = std::move(symbol);
  h.score = score;
  return h;
}

// A flat bar: the four prices are equal and the volume is one. A test that needs a bar with
// movement changes a price afterwards.
PriceBar bar(kova::timetext::Instant when, std::string_view close) {
  PriceBar b;
  b.observed_at = when;
  const auto value = kova::Decimal::parse(close).value();
  b.open = b.high = b.low = b.close = domain::Price{value, "USD", domain::PriceKind::Last};
  b.volume = kova::Decimal::one();
  return b;
}

// `count` weekday closes at 21:00 UTC from 2025-01-06, rising by one from `first`.
std::vector<PriceBar> weekday_bars(int count, int first = 100) {
  std::vector<PriceBar> out;
  // The start is a Monday, so 20 bars end on Friday 2025-01-31 and 40 bars on Friday 2025-02-28.
  for (sys_days day = sys_days(2025y / January / 6); static_cast<int>(out.size()) < count; day += days(1)) {
    const weekday wd(day);
    if (wd == Saturday || wd == Sunday) continue;
    // The size is read before the bar is added, so the first bar gets `first` itself: 100, 101,
    // 102 for three bars.
    out.push_back(bar(day + hours(21), std::to_string(first + static_cast<int>(out.size()))));
  }
  return out;
}

// Searches and daily histories answered from a script per symbol; it counts the calls.
class ScriptedMarket final : public provider::MarketDataProvider {
 public:
  explicit ScriptedMarket(ProviderId id) : id_(id) {}

  // Queries are matched exactly, with no folding of case, so a test that types "spy" and lists
  // "SPY" also proves that the loader normalised the key.
  void list(const std::string& query, std::vector<InstrumentSearchHit> hits) {
    std::lock_guard lock(mu_);
    listings_[query] = std::move(hits);
  }
  // Holds for each later search of this object and cannot be taken back; a test that needs working
  // searches again makes a new market.
  void fail_searches(ProviderErrorKind kind) { search_failure_ = kind; }
  void serve(const std::string& provider_symbol, std::vector<PriceBar> bars) {
    std::lock_guard lock(mu_);
    histories_[provider_symbol] = std::move(bars);
  }
  // The failure stays in force. History looks at failures before bars, so a later serve() for the
  // same symbol would not bring it back.
  void fail_history(const std::string& provider_symbol, ProviderErrorKind kind) {
    std::lock_guard lock(mu_);
    history_failures_[provider_symbol] = kind;
    histories_.erase(provider_symbol);
  }
  int searches() const { return searches_.load(); }
  int histories() const { return histories_asked_.load(); }
  // Returns a copy made under the lock, so the caller can compare it while loaders go on
  // recording.
  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  ProviderId id() const noexcept override { return id_; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return {}; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<InstrumentSearchHit>>> search(domain::InstrumentSearchRequest request,
                                                                                 async::CancellationToken) override {
    // Counted before the outcome is known, so failed searches count as well. The tests rely on
    // this to see whether providers were asked again.
    ++searches_;
    // The lock may be held here because the coroutine never suspends; with a co_await below, it
    // would be kept across the suspension and perhaps released on another thread.
    std::lock_guard lock(mu_);
    // Query and limit go into one text, such as "MSFT/10", so a test checks both at once.
    queries_.push_back(request.query + "/" + std::to_string(request.limit));
    if (search_failure_) co_return std::unexpected(ProviderError{false, id_, *search_failure_});
    auto it = listings_.find(request.query);
    // An unscripted query is a successful answer with no hits, not an error. The loaders treat the
    // two differently: nothing found against provider down.
    co_return it == listings_.end() ? std::vector<InstrumentSearchHit>{} : it->second;
  }
  // Quotes are refused, so prices in these tests can come only from the daily bars.
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(ProviderError{false, id_, ProviderErrorKind::CapabilityUnavailable});
  }
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                                      async::CancellationToken) override {
    ++histories_asked_;
    std::lock_guard lock(mu_);
    // Scripted failures are looked up first, so they win over bars for the same symbol.
    if (auto failed = history_failures_.find(request.provider_symbol); failed != history_failures_.end()) {
      co_return std::unexpected(ProviderError{false, id_, failed->second});
    }
    auto it = histories_.find(request.provider_symbol);
    // A symbol listed but never served ends here, which lets a test tell a missing history from a
    // failed one.
    if (it == histories_.end()) co_return std::unexpected(ProviderError{false, id_, ProviderErrorKind::InstrumentNotFound});
    domain::PriceHistory h;
    h.provider = id_;
    // The whole script is returned whatever range the request asks for; cutting to a window is
    // left to the code under test.
    h.bars = it->second;
    co_return h;
  }

 private:
  ProviderId id_;
  // Mutable because queries() is const and still has to lock.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<InstrumentSearchHit>> listings_;
  std::map<std::string, std::vector<PriceBar>> histories_;
  std::map<std::string, ProviderErrorKind> history_failures_;
  std::optional<ProviderErrorKind> search_failure_;
  std::vector<std::string> queries_;
  // Atomic because the test thread reads the counters without the lock while loaders may run on
  // the runtime's workers.
  std::atomic<int> searches_{0};
  std::atomic<int> histories_asked_{0};
};

class Loaders : public ::testing::Test {
 protected:
  // Runs a loader to its end on the test thread. Only the outer result is unwrapped by value(); a
  // loader's own error stays inside T for the test to examine. `where` defaults to the calling
  // line, so a report can point at the test.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return kova::testkit::block_on(runtime, std::move(task), where).value();
  }
  // A symbol both listed and served by the primary.
  void listed(const std::string& symbol, std::string name, int closes = 40, int first = 100) {
    lse->list(symbol, {hit(symbol, std::move(name))});
    // The default of 40 closes gives series enough data for statistics and ratios; tests of thin
    // series pass 1.
    lse->serve(symbol, weekday_bars(closes, first));
  }

  // Friday 2025-06-13 15:00 UTC.
  std::shared_ptr<async::ManualClock> clock =
      std::make_shared<async::ManualClock>(async::WallTime(at("2025-06-13T15:00:00Z").time_since_epoch()));
  // Declared after the clock, since members are initialised in order and the runtime takes the
  // clock. Time moves only when a test advances it.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<ScriptedMarket> lse = std::make_shared<ScriptedMarket>(ProviderId::LondonStrategicEdge);
  std::shared_ptr<ScriptedMarket> yahoo = std::make_shared<ScriptedMarket>(ProviderId::YFinance);
  // Histories loaded once may be answered from here later, even after a market's script has
  // changed. A test that changes a loaded symbol replaces this cache.
  std::shared_ptr<chart_history::ChartHistoryCache> charts = std::make_shared<chart_history::ChartHistoryCache>();
};

// ---- close series ----

TEST(CloseSeriesChoice, EqualSymbolIgnoringCaseElseTheFirstHit) {
  struct Case {
    const char* name;
    std::vector<InstrumentSearchHit> hits;
    std::string symbol;
    std::optional<std::string> chosen;  // display name
  };
  // The equal symbol wins from second place and in another case. Without one the score plays no
  // part: BRKA is chosen although BRKC has 900.
  const std::vector<Case> cases = {
      {"lower-case listing", {hit("BRK", "Other"), hit("brk.b", "Berkshire B")}, "BRK.B", "Berkshire B"},
      {"no equal symbol: the first", {hit("BRKA", "First"), hit("BRKC", "Second", 900)}, "BRKB", "First"},
      {"secondary after primary", {hit("X", "Primary"), hit("BRKB", "Secondary", 1, ProviderId::YFinance)}, "BRKB",
       "Secondary"},
      {"no hit", {}, "BRKB", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = company_statistics::choose_listing(c.hits, c.symbol);
    // Stops the test if only one side has a value, since both are dereferenced below.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->instrument.display_name, *c.chosen) << c.name;
    }
  }
}

TEST(CloseSeriesChoice, DividendListingPrefersTheKeyThenTheHighestLastScore) {
  struct Case {
    const char* name;
    std::vector<InstrumentSearchHit> hits;
    std::optional<std::string> chosen;
  };
  // Another rule than for closes: only a listing equal to the key beats the score, as "key" with 1
  // does over 900. Otherwise the highest score wins, and at 700 against 700 the later hit does.
  const std::vector<Case> cases = {
      {"key listed", {hit("AAA", "High", 900), hit("key", "Key", 1)}, "Key"},
      {"one hit", {hit("OTHER", "Only", 1)}, "Only"},
      {"highest score", {hit("A", "Low", 100), hit("B", "High", 700), hit("C", "Mid", 300)}, "High"},
      {"tie: the later", {hit("A", "Primary", 700), hit("B", "Secondary", 700, ProviderId::YFinance)}, "Secondary"},
      {"no hit", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = company_dividends::choose_dividend_listing(c.hits, "KEY");
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->instrument.display_name, *c.chosen) << c.name;
    }
  }
}

TEST(CloseSeriesDating, OnePositiveClosePerUtcDate) {
  using P = std::vector<std::pair<year_month_day, double>>;
  struct Case {
    const char* name;
    std::vector<PriceBar> bars;
    P points;
  };
  // In the first case the bar of 16:00 wins over the one of 20:00 because it stands last in the
  // answer: position decides, not the time of day.
  const std::vector<Case> cases = {
      {"same UTC date: the later in the answer",
       {bar(at("2025-05-05T14:00:00Z"), "10"), bar(at("2025-05-05T20:00:00Z"), "11"),
        bar(at("2025-05-05T16:00:00Z"), "12")},
       {{2025y / May / 5, 12.0}}},
      {"zero and negative closes have no point",
       {bar(at("2025-05-05T20:00:00Z"), "0"), bar(at("2025-05-06T20:00:00Z"), "-1"),
        bar(at("2025-05-07T20:00:00Z"), "3")},
       {{2025y / May / 7, 3.0}}},
      // 23:30 on 2 May in New York (UTC-4) is 03:30 on 3 May in UTC.
      {"UTC date, not the exchange's", {bar(at("2025-05-02T23:30:00-04:00"), "5")}, {{2025y / May / 3, 5.0}}},
      {"ascending whatever the answer's order",
       {bar(at("2025-05-07T20:00:00Z"), "2"), bar(at("2025-05-06T20:00:00Z"), "1")},
       {{2025y / May / 6, 1.0}, {2025y / May / 7, 2.0}}},
  };
  for (const auto& c : cases) {
    P got;
    // Points are reduced to pairs so that one comparison covers dates, values, count and order.
    for (const auto& p : company_statistics::daily_closes(c.bars)) got.emplace_back(p.date, p.value);
    EXPECT_EQ(got, c.points) << c.name;
  }
}

TEST_F(Loaders, CloseSeriesSearchesBothAndLoadsTheChosenListing) {
  using company_statistics::load_close_series;
  // The primary's search is rate-limited: the secondary's match is loaded.
  lse->fail_searches(ProviderErrorKind::RateLimited);
  // Only Yahoo has a match, and this hit carries Yahoo's id.
  yahoo->list("MSFT", {hit("MSFT", "Microsoft", 900, ProviderId::YFinance)});
  // The bars are scripted on the primary alone. The three points below can only come from there,
  // although the listing came from the secondary.
  lse->serve("MSFT", weekday_bars(3));
  auto series = run(load_close_series(lse, yahoo, "MSFT", charts, {}));
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(series->name, "Microsoft");
  EXPECT_EQ(series->currency, "USD");
  EXPECT_EQ(series->points.size(), 3u);
  // Checked before the next load, which would add its own query to the list. Both providers get
  // the same text and the limit of 10.
  EXPECT_EQ(lse->queries(), std::vector<std::string>{"MSFT/10"});
  EXPECT_EQ(yahoo->queries(), std::vector<std::string>{"MSFT/10"});

  // Nobody lists it.
  auto missing = run(load_close_series(lse, yahoo, "NONE", charts, {}));
  // The primary's searches still fail here. One provider that answers with no hits is enough to
  // call the symbol not found.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProviderErrorKind::InstrumentNotFound);

  // Nobody can be asked: an outage, not a missing symbol.
  auto down = std::make_shared<ScriptedMarket>(ProviderId::LondonStrategicEdge);
  // Two new markets are needed, because the shared secondary still answers searches and would turn
  // this case into a missing symbol.
  auto down_too = std::make_shared<ScriptedMarket>(ProviderId::YFinance);
  down->fail_searches(ProviderErrorKind::Unavailable);
  down_too->fail_searches(ProviderErrorKind::Unavailable);
  auto outage = run(load_close_series(down, down_too, "MSFT", charts, {}));
  ASSERT_FALSE(outage.has_value());
  EXPECT_EQ(outage.error().kind, ProviderErrorKind::Unavailable);

  // A chart-history failure comes back with its own kind; only the primary was searched.
  auto only_primary = std::make_shared<ScriptedMarket>(ProviderId::LondonStrategicEdge);
  only_primary->list("BUSY", {hit("BUSY", "Busy")});
  only_primary->fail_history("BUSY", ProviderErrorKind::Unauthorized);
  const int yahoo_searches = yahoo->searches();
  // A null secondary is allowed and means that one provider is searched.
  auto refused = run(load_close_series(only_primary, nullptr, "BUSY", charts, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::Unauthorized);
  EXPECT_EQ(yahoo->searches(), yahoo_searches);
}

// ---- statistics ----

class StatisticsLoader : public Loaders {
 protected:
  // Goes through the same entry point as the command, with the ticker as typed. The cache belongs
  // to the fixture, so each test starts with it empty while loads within a test share it.
  std::expected<domain::CompanyStatistics, AppError> load(std::string ticker, domain::StatisticsWindow window) {
    return run(company_statistics::load_statistics(std::move(ticker), std::move(window), cache, lse, yahoo, charts,
                                                   {}));
  }
  TtlCache<company_statistics::StatisticsInputs> cache;
};

// Keeps the order of the answer, so a comparison also fixes the order of the benchmarks.
std::vector<std::string> benchmark_symbols(const domain::CompanyStatistics& s) {
  std::vector<std::string> out;
  for (const auto& b : s.benchmarks) out.push_back(b.symbol);
  return out;
}

TEST_F(StatisticsLoader, BenchmarksSkipTheTickerAndAFailureIsANote) {
  listed("SPY", "SPDR S&P 500");
  listed("QQQ", "Invesco QQQ");
  listed("AAPL", "Apple");
  const domain::StatisticsWindow year = domain::TrailingWindow{12};

  // The ticker SPY, typed in lower case: only QQQ is a benchmark, with no note about SPY.
  auto spy = load(" spy", year);
  ASSERT_TRUE(spy.has_value());
  EXPECT_EQ(spy->ticker, "SPY");
  // Leaving out the ticker as its own benchmark depends on the key after trimming and
  // upper-casing; compared as typed, " spy" would not match SPY.
  EXPECT_EQ(benchmark_symbols(*spy), std::vector<std::string>{"QQQ"});
  for (const auto& warning : spy->warnings) EXPECT_EQ(warning.find("did not load"), std::string::npos) << warning;

  // QQQ does not load: SPY alone, and the note comes first.
  lse->fail_history("QQQ", ProviderErrorKind::RateLimited);
  // The first load put QQQ's history into the chart cache. Kept, it could answer for QQQ and the
  // scripted failure would never show.
  charts = std::make_shared<chart_history::ChartHistoryCache>();  // nothing left over from the SPY load
  auto apple = load("AAPL", year);
  ASSERT_TRUE(apple.has_value());
  EXPECT_EQ(benchmark_symbols(*apple), std::vector<std::string>{"SPY"});
  ASSERT_FALSE(apple->warnings.empty());
  EXPECT_EQ(apple->warnings.front(), "QQQ did not load; no correlation against it.");
}

TEST_F(StatisticsLoader, AnotherWindowWithinTheLifetimeIsOnlyAComputation) {
  listed("SPY", "SPDR S&P 500");
  listed("QQQ", "Invesco QQQ");
  // 60 closes run from 2025-01-06 to 2025-03-28, so the February window asked for later lies fully
  // inside them.
  listed("AAPL", "Apple", 60);
  auto first = load("aapl", domain::TrailingWindow{12});
  ASSERT_TRUE(first.has_value());
  // Searches of both providers together serve as the sign of a load: an answer from the cache
  // leaves the sum as it is.
  const int searches = lse->searches() + yahoo->searches();

  // One second short of the lifetime of 1,800 s, so the entry is still fresh.
  clock->advance(seconds(1799));
  // Another spelling and another window. The entry is found under the normalised ticker, and the
  // window is no part of the key.
  auto second = load(" AAPL ", domain::BetweenWindow{"2025-02-01", "2025-03-01"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lse->searches() + yahoo->searches(), searches);
  EXPECT_EQ(second->ticker, "AAPL");
  ASSERT_TRUE(second->start.has_value());
  // 2025-02-01 and 2025-03-01 are both Saturdays. The start moves forward to Monday 3 February and
  // the end back to Friday 28 February, the nearest closes inside the window.
  EXPECT_EQ(*second->start, 2025y / February / 3);
  EXPECT_EQ(*second->end, 2025y / February / 28);
  EXPECT_NE(first->start, second->start);

  // 1,800 s: stale, so the providers are asked again.
  clock->advance(seconds(1));
  // The age is now exactly 1,800 s, which already counts as stale.
  ASSERT_TRUE(load("AAPL", domain::TrailingWindow{12}).has_value());
  EXPECT_GT(lse->searches() + yahoo->searches(), searches);
}

TEST_F(StatisticsLoader, FailuresAreNotStoredAndTheCacheHoldsSixteenTickers) {
  listed("SPY", "SPDR S&P 500");
  listed("QQQ", "Invesco QQQ");
  // One close gives no return, so the load succeeds at the provider and still fails as statistics.
  listed("ONE", "Single close", 1);
  auto single = load("ONE", domain::TrailingWindow{12});
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().kind(), AppErrorKind::ProviderOperationFailed);
  // Neither the failed ticker nor the benchmarks loaded beside it leave an entry.
  EXPECT_EQ(run(cache.size()), 0u);
  const int searches = lse->searches();
  ASSERT_FALSE(load("ONE", domain::TrailingWindow{12}).has_value());
  EXPECT_GT(lse->searches(), searches);  // a retry loads again

  lse->list("LIMIT", {hit("LIMIT", "Limited")});
  lse->fail_history("LIMIT", ProviderErrorKind::RateLimited);
  // The kind of a provider error survives the mapping: a rate limit stays a rate limit, and a
  // symbol with no listing becomes not found.
  EXPECT_EQ(load("LIMIT", domain::TrailingWindow{12}).error().kind(), AppErrorKind::ProviderRateLimited);
  EXPECT_EQ(load("NOBODY", domain::TrailingWindow{12}).error().kind(), AppErrorKind::InstrumentNotFound);

  // 17 tickers are one more than the cache holds, so storing T16 has to remove one.
  for (int i = 0; i < 17; ++i) {
    const std::string symbol = "T" + std::to_string(i);
    listed(symbol, symbol);
    // Gives each entry its own age; without the step they would be equally old and the one to be
    // removed would not be defined.
    clock->advance(seconds(1));
    ASSERT_TRUE(load(symbol, domain::TrailingWindow{12}).has_value()) << symbol;
  }
  // Entries are per ticker. The benchmarks take no place of their own, or fewer than sixteen
  // tickers would fit.
  EXPECT_EQ(run(cache.size()), 16u);
  EXPECT_FALSE(run(cache.get_with_age("T0")).has_value());  // stored longest ago
  EXPECT_TRUE(run(cache.get_with_age("T1")).has_value());

  // All stale now; reloading one replaces its own entry and removes no other.
  clock->advance(seconds(1800));
  // T5 is still in the full cache. Storing it again must not count as a new entry, which would
  // push out T1, now the oldest.
  ASSERT_TRUE(load("T5", domain::TrailingWindow{12}).has_value());
  EXPECT_EQ(run(cache.size()), 16u);
  // T1 is about 1,815 s old and is still returned: get_with_age also hands out stale entries, and
  // staleness is for the caller to judge.
  EXPECT_TRUE(run(cache.get_with_age("T1")).has_value());
}

TEST_F(StatisticsLoader, AKeyNoProviderListsIsShownWithTheListingItResolvedTo) {
  listed("SPY", "SPDR S&P 500");
  listed("QQQ", "Invesco QQQ");
  // The search for BRKB leads to BRK.B, and the history is asked under that provider symbol, which
  // is why the bars are served as BRK.B.
  lse->list("BRKB", {hit("BRK.B", "Berkshire Hathaway")});
  lse->serve("BRK.B", weekday_bars(30));
  for (int call = 0; call < 2; ++call) {  // the miss, then the hit
    auto stats = load("brkb", domain::TrailingWindow{12});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->name, "Berkshire Hathaway");
    ASSERT_FALSE(stats->warnings.empty());
    // This note comes last, while notes on failed benchmarks come first. It is also there on the
    // hit, so the resolved listing is kept with the stored inputs.
    EXPECT_EQ(stats->warnings.back(), "BRKB is not listed under that symbol; showing BRK.B (Berkshire Hathaway).");
  }
}

// ---- ratio analysis ----

class RatioLoader : public Loaders {
 protected:
  // The period is fixed to one year; the tests vary the two symbols and the rolling window.
  std::expected<domain::RatioAnalysis, AppError> analyse(std::string ticker, std::string benchmark,
                                                         std::uint16_t window = 20) {
    return run(ratio_analysis::analyse_ratio(std::move(ticker), std::move(benchmark), domain::RatioPeriod::OneYear,
                                             window, cache, lse, yahoo, charts, {}));
  }
  // Holds single series, not pairs, so a symbol loaded as a benchmark can later serve as the
  // security.
  TtlCache<ratio_analysis::RatioSeries> cache;
};

TEST_F(RatioLoader, BlankBenchmarkAndBenchmarkFailuresAreSentences) {
  listed("AAPL", "Apple");
  auto alone = analyse("AAPL", "");
  ASSERT_TRUE(alone.has_value());
  // The whole list is compared, so a second warning would fail the test as well.
  EXPECT_EQ(alone->warnings, std::vector<std::string>{"No benchmark. Type a symbol to compare against."});
  EXPECT_EQ(alone->ratio_unavailable, "No benchmark loaded.");
  EXPECT_EQ(alone->rolling_unavailable, "No benchmark loaded.");
  EXPECT_EQ(alone->benchmark.symbol, "");
  EXPECT_TRUE(alone->ratio.empty());

  struct Case {
    const char* name;
    std::string benchmark;
    std::string warning;
  };
  lse->list("GONE", {hit("GONE", "Gone")});
  lse->fail_history("GONE", ProviderErrorKind::RateLimited);
  // THIN loads without error but has one close, too few to compare. It gets another sentence than
  // a benchmark that failed to load.
  listed("THIN", "Thin", 1);
  const std::vector<Case> cases = {
      {"rate-limited", "GONE", "GONE did not load, so there is nothing to compare against."},
      {"unknown", "NOBODY", "NOBODY did not load, so there is nothing to compare against."},
      {"one close", "THIN", "THIN published no usable closes."},
  };
  for (const auto& c : cases) {
    auto answer = analyse("AAPL", c.benchmark);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->warnings, std::vector<std::string>{c.warning}) << c.name;
    // The benchmark keeps the symbol that was asked for even when nothing was loaded for it, so
    // the answer can still name it.
    EXPECT_EQ(answer->benchmark.symbol, c.benchmark) << c.name;
  }
}

TEST_F(RatioLoader, SeriesAreSharedBetweenSecurityAndBenchmarkAndShortOnesAreCached) {
  listed("AAPL", "Apple");
  // Starts at 400 but has the same 40 dates as AAPL, so each session overlaps.
  listed("SPY", "SPDR S&P 500", 40, 400);
  auto paired = analyse("AAPL", "SPY", 5);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->overlap_sessions, 40u);
  EXPECT_TRUE(paired->warnings.empty());
  // From here to the comparison below no load may search: the swapped pair and the symbol against
  // itself have to be answered from the cache.
  const int searches = lse->searches() + yahoo->searches();

  // Both series come from the cache, whichever side they stand on.
  auto swapped = analyse("SPY", "AAPL", 5);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(swapped->security.name, "SPDR S&P 500");
  auto same = analyse("AAPL", "AAPL", 0);
  ASSERT_TRUE(same.has_value());
  // The window of 0 becomes 5, the same lower bound the command shows.
  EXPECT_EQ(same->rolling_window, 5);
  EXPECT_EQ(lse->searches() + yahoo->searches(), searches);

  // A one-close security fails, and its series is cached: no provider on the second call.
  listed("ONE", "Single", 1);
  // Unlike the statistics cache, this one stores the series before it is judged too short, so the
  // second call fails the same way without a search.
  EXPECT_EQ(analyse("ONE", "").error().kind(), AppErrorKind::ProviderOperationFailed);
  const int after = lse->searches() + yahoo->searches();
  EXPECT_EQ(analyse("ONE", "").error().kind(), AppErrorKind::ProviderOperationFailed);
  EXPECT_EQ(lse->searches() + yahoo->searches(), after);
  // An unknown security is an error, whereas the same unknown symbol as a benchmark gave only a
  // warning.
  EXPECT_EQ(analyse("NOBODY", "").error().kind(), AppErrorKind::InstrumentNotFound);
}

TEST_F(RatioLoader, UnlistedKeysAreNamed) {
  lse->list("BRKB", {hit("BRK.B", "Berkshire Hathaway")});
  lse->serve("BRK.B", weekday_bars(30));
  // A key can resolve to quite another symbol; the bars are served under the one in the listing,
  // SPY.
  lse->list("SPX", {hit("SPY", "SPDR S&P 500")});
  lse->serve("SPY", weekday_bars(30, 400));
  auto answer = analyse("BRKB", "SPX");
  ASSERT_TRUE(answer.has_value());
  // The symbol stays the key that was asked for; the listing it resolved to appears only in the
  // warning.
  EXPECT_EQ(answer->security.symbol, "BRKB");
  // The security's note comes before the benchmark's.
  EXPECT_EQ(answer->warnings, (std::vector<std::string>{
                                  "BRKB is not listed under that symbol; showing BRK.B (Berkshire Hathaway).",
                                  "SPX is not listed under that symbol; showing SPY (SPDR S&P 500).",
                              }));
}

// ---- dividends ----

// LSE reference tables answered per path; a path without an answer fails.
class ScriptedReference final : public provider::lse::LseTransport {
 public:
  // The query pairs are ignored, so the rows scripted for a path are given for whichever symbol a
  // test loads.
  async::Task<provider::ProviderResult<json::Value>> get(std::string path, provider::lse::QueryPairs,
                                                         async::CancellationToken) override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so paths that fail are listed too.
    asked.push_back(path);
    auto it = answers.find(path);
    // A path left out of the script stands for an outage, while a scripted "[]" is a success with
    // no rows.
    if (it == answers.end()) {
      co_return std::unexpected(ProviderError{true, ProviderId::LondonStrategicEdge, ProviderErrorKind::Unavailable});
    }
    // value() throws on a malformed script, so an error in the test data is not taken for a
    // provider failure.
    co_return json::parse(it->second).value();
  }
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
};

// Newest first, with the currency in lower case, which the answer gives as USD. Only the first row
// has a payment date, so the second covers a row without one.
constexpr std::string_view kLseDividends =
    R"([{"effective_date":"2025-05-09","dividend_amount":0.26,"currency":"usd","payment_date":"2025-05-15"},)"
    R"({"effective_date":"2025-02-07","dividend_amount":0.25,"currency":"usd"}])";
// split_to 4 and split_from 1 become the ratio "4/1".
constexpr std::string_view kLseSplits = R"([{"date":"2020-08-31","split_to":4,"split_from":1}])";
// One dividend (2024-11-08) and one 2-for-1 split (2024-06-10), at UTC.
constexpr std::string_view kYahooActions =
    R"({"chart":{"result":[{"meta":{"gmtoffset":0},"events":{)"
    R"("dividends":{"1731024000":{"amount":0.24,"date":1731024000}},)"
    R"("splits":{"1717977600":{"date":1717977600,"numerator":2,"denominator":1,"splitRatio":"2:1"}}}}]}})";

class DividendsLoader : public Loaders {
 protected:
  // AAPL is listed and has 20 closes in each test, so a test scripts only the dividend sources it
  // is about.
  DividendsLoader() {
    lse->list("AAPL", {hit("AAPL", "Apple")});
    lse->serve("AAPL", weekday_bars(20));
  }
  std::shared_ptr<const provider::yfinance::YahooClient> yahoo_client() {
    // The fake stands in for the four hosts the client knows, so no request leaves the machine.
    const auto base = server.base_url();
    // The HTTP client is built with the company-data settings plus the fake's own authority,
    // without which the TLS handshake would fail.
    auto http = provider::clients::build_client(provider::clients::company_data(), {server.ca_pem()}).value();
    return std::make_shared<const provider::yfinance::YahooClient>(
        provider::yfinance::YahooClient{std::move(http), {base, base, base, base}});
  }
  std::expected<domain::CompanyDividends, AppError> load(std::string ticker = "AAPL") {
    // Both clients are made anew for each load. What carries over from one load to the next is the
    // fixture's cache and charts and the scripts.
    auto reference = provider::lse::LseClient::with_transport(transport, "key", {});
    // `yahoo` is the scripted market used for searches; yahoo_client() is the real client talking
    // to the fake server, used for dividends and splits.
    return run(company_dividends::load_dividends(std::move(ticker), cache, lse, yahoo, reference, yahoo_client(),
                                                 charts, {}));
  }
  // Only the real client reaches this server, so any growth means that corporate actions were
  // asked for.
  std::size_t yahoo_requests() const { return server.requests().size(); }

  testkit::FakeServer server{testkit::ServerOptions{.tls = true}};
  std::shared_ptr<ScriptedReference> transport = std::make_shared<ScriptedReference>();
  TtlCache<domain::CompanyDividends> cache;
};

std::vector<std::string> ex_dates(const domain::CompanyDividends& d) {
  std::vector<std::string> out;
  for (const auto& p : d.payments) out.push_back(kova::timetext::format_date(p.ex_date));
  return out;
}
std::vector<std::string> split_ratios(const domain::CompanyDividends& d) {
  std::vector<std::string> out;
  for (const auto& s : d.splits) out.push_back(s.ratio);
  return out;
}

TEST_F(DividendsLoader, SourcesMergeByWhatLseLeavesEmpty) {
  struct Case {
    const char* name;
    // No value makes the path fail, while "[]" gives an empty success; the table shows that both
    // send the loader to Yahoo.
    std::optional<std::string_view> lse_dividends;
    std::optional<std::string_view> lse_splits;
    std::vector<std::string> ex_dates;
    std::vector<std::string> ratios;
    std::string_view source;
    bool yahoo_asked;
  };
  // Dividends and splits are chosen separately. In the second case the dividend is Yahoo's, but
  // the split stays LSE's "4/1" and not Yahoo's "2/1". The source names where the dividends came
  // from, whatever the splits' origin.
  const std::vector<Case> cases = {
      {"LSE dividends, Yahoo splits", kLseDividends, std::nullopt, {"2025-05-09", "2025-02-07"}, {"2/1"},
       company_dividends::kLseSource, true},
      {"LSE splits only: Yahoo's dividends", std::nullopt, kLseSplits, {"2024-11-08"}, {"4/1"},
       company_dividends::kYahooSource, true},
      {"LSE both: Yahoo not asked", kLseDividends, kLseSplits, {"2025-05-09", "2025-02-07"}, {"4/1"},
       company_dividends::kLseSource, false},
      {"LSE empty lists count as none", "[]", "[]", {"2024-11-08"}, {"2/1"}, company_dividends::kYahooSource, true},
  };
  server.route("GET", "/v8/finance/chart/AAPL", Reply::json(std::string(kYahooActions)));
  for (const auto& c : cases) {
    transport->answers.clear();
    if (c.lse_dividends) transport->answers["/ref/dividends"] = std::string(*c.lse_dividends);
    if (c.lse_splits) transport->answers["/ref/stock_splits"] = std::string(*c.lse_splits);
    clock->advance(seconds(1800));  // past the cached answer of the case before
    // Taken after the clock step and just before the load, so the difference belongs to this case
    // alone.
    const auto before = yahoo_requests();
    auto answer = load(" aapl");
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->ticker, "AAPL") << c.name;
    EXPECT_EQ(ex_dates(*answer), c.ex_dates) << c.name;
    EXPECT_EQ(split_ratios(*answer), c.ratios) << c.name;
    EXPECT_EQ(answer->source, c.source) << c.name;
    // Yahoo's scripted rows name no currency, and the answer is still in USD.
    EXPECT_EQ(answer->currency, "USD") << c.name;
    EXPECT_EQ(yahoo_requests() > before, c.yahoo_asked) << c.name;
  }
}

TEST_F(DividendsLoader, YahooFailureWithoutLseDividendsIsNotCached) {
  // LSE has no script yet, so both its tables fail as well and no source is left for the
  // dividends.
  server.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(503));
  auto failed = load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppErrorKind::ProviderOperationFailed);
  // Nothing is stored, so the next load of the same ticker works without moving the clock.
  EXPECT_EQ(run(cache.size()), 0u);

  // With LSE dividends the same Yahoo failure only loses Yahoo's splits.
  transport->answers["/ref/dividends"] = std::string(kLseDividends);
  auto lse_only = load();
  ASSERT_TRUE(lse_only.has_value());
  // The missing splits leave an empty list and no warning, so a caller cannot see from the answer
  // that Yahoo failed.
  EXPECT_TRUE(lse_only->splits.empty());
  EXPECT_TRUE(lse_only->warnings.empty());

  // A symbol Yahoo does not know (404) and no LSE rows: an answer without payments.
  transport->answers.clear();
  lse->list("NODIV", {hit("NODIV", "No Dividends")});
  lse->serve("NODIV", weekday_bars(5));
  // A 404 means that Yahoo knows no such symbol and counts as an answer with nothing in it. The
  // 503 above was an error because nothing was learned.
  server.route("GET", "/v8/finance/chart/NODIV", Reply::status_only(404));
  auto none = load("NODIV");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->payments.empty());
  EXPECT_EQ(none->frequency, domain::DividendFrequency::Unknown);
  // With no payments at all the source is still Yahoo, the last one asked for dividends.
  EXPECT_EQ(none->source, company_dividends::kYahooSource);

  EXPECT_EQ(load("NOBODY").error().kind(), AppErrorKind::InstrumentNotFound);
}

TEST_F(DividendsLoader, PriceFromTheLatestBarAndAFailedHistoryIsAWarning) {
  transport->answers["/ref/dividends"] = std::string(kLseDividends);
  transport->answers["/ref/stock_splits"] = std::string(kLseSplits);
  // Two bars on the last date: the closes keep the first, the price is the later bar's.
  auto bars = weekday_bars(3);
  // Both times fall on 12 June, the day before the clock's date. That gives the age of 1 day
  // below.
  bars.push_back(bar(at("2025-06-12T15:00:00Z"), "50"));
  bars.push_back(bar(at("2025-06-12T20:00:00Z"), "60"));
  lse->serve("AAPL", bars);
  auto priced = load();
  ASSERT_TRUE(priced.has_value());
  ASSERT_TRUE(priced->price.has_value());
  // The price is the bar of 20:00, the latest, and not the 50 kept in the close series for that
  // date.
  EXPECT_EQ(priced->price->value.to_plain_string(), "60");
  EXPECT_EQ(priced->price->as_of, "2025-06-12");
  EXPECT_EQ(priced->price->age_days, 1u);

  // A last bar dated tomorrow is not of a negative age.
  lse->list("SOON", {hit("SOON", "Soon")});
  // Saturday 01:00 UTC is ten hours after the clock's Friday 15:00, so the bar's date lies one day
  // ahead.
  auto saturday = bar(at("2025-06-14T01:00:00Z"), "11");
  saturday.high.value = kova::Decimal::parse("12").value();  // a bar that moved is kept on a weekend
  lse->serve("SOON", {bar(at("2025-06-12T20:00:00Z"), "10"), saturday});
  auto early = load("SOON");
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(early->price.has_value());
  EXPECT_EQ(early->price->as_of, "2025-06-14");
  // The difference in days would be -1. It is held at 0, as an unsigned age would otherwise wrap
  // to a huge number.
  EXPECT_EQ(early->price->age_days, 0u);

  lse->list("LATE", {hit("LATE", "Late")});
  // The listing is found but its history fails, so the dividends are answered without a price or a
  // yield.
  lse->fail_history("LATE", ProviderErrorKind::Unavailable);
  auto unpriced = load("LATE");
  ASSERT_TRUE(unpriced.has_value());
  EXPECT_FALSE(unpriced->price.has_value());
  EXPECT_EQ(unpriced->yield_unavailable, "no price could be loaded");
  EXPECT_EQ(unpriced->warnings, std::vector<std::string>{"The price history could not be loaded, so no yield is quoted."});
  EXPECT_TRUE(run(cache.get_with_age("LATE")).has_value());  // cached all the same
}

TEST_F(DividendsLoader, AKeyNoProviderListsIsShownWithTheListingItResolvedTo) {
  transport->answers["/ref/dividends"] = std::string(kLseDividends);
  transport->answers["/ref/stock_splits"] = std::string(kLseSplits);
  // The bars are those the fixture serves for AAPL; nothing is served under APPLE, so using the
  // typed key for the history would fail.
  lse->list("APPLE", {hit("AAPL", "Apple")});
  auto answer = load("apple");
  ASSERT_TRUE(answer.has_value());
  // The ticker stays the typed key in upper case and is not replaced by the listing's symbol.
  EXPECT_EQ(answer->ticker, "APPLE");
  // The only warning: the price loaded through the resolved symbol, so no note about a missing
  // history is added.
  EXPECT_EQ(answer->warnings, std::vector<std::string>{"APPLE is not listed under that symbol; showing AAPL (Apple)."});
}

}  // namespace
}  // namespace kova::app
