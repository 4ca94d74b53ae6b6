// The bridge's history pages: every bar of the window, oldest first, each once, from a scripted
// provider that answers at most one page per request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "python/host/history_pages.hpp"

namespace kova::app::python_host {
namespace {

using namespace std::chrono;
using Instant = timetext::Instant;

// Drives load_every_page against a provider that keeps one bar a minute from this instant on and
// notes each request it gets. The tests compare the joined bars with the window, and the noted
// requests with the pages the loader should have needed. Minute numbers stand for times
// throughout: bar i is observed i minutes after this instant, which is a midnight, so five-minute
// buckets begin at minutes 0, 5, 10 and so on. The expected numbers rest on pages of 5,000 bars.
const Instant kFirst = Instant(sys_days(2026y / January / 5));

// The minute number is also the price, and the volume is 1, so a merged bar shows which minutes it
// was made of: its open and close name the first and last, its volume counts them.
domain::PriceBar minute_bar(int i) {
  domain::PriceBar bar;
  bar.observed_at = kFirst + minutes(i);
  bar.open = domain::Price{Decimal::from_u64(static_cast<std::uint64_t>(i)), "USD"};
  bar.high = bar.open;
  bar.low = bar.open;
  bar.close = bar.open;
  bar.volume = Decimal::from_u64(1);
  return bar;
}

// Keeps `count` minute bars and answers a request as the vendor does: the newest `limit` bars from
// start to end (the end left out when it ignores it), handed over oldest first.
class ScriptedBars final : public provider::MarketDataProvider {
 public:
  // The bars kept are minutes 0 to count - 1; with 0 there are none.
  int count = 0;
  bool ignores_end = false;
  int empty_from = -1;  // the request (from 0) from which every answer is empty
  int fail_at = -1;     // the request that fails
  // Every request in order, the failed and empty ones included; its size is also the number of the
  // next request.
  std::vector<domain::HistoryRequest> asked;

  provider::ProviderId id() const noexcept override { return provider::ProviderId::LondonStrategicEdge; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return kCaps; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(domain::InstrumentSearchRequest,
                                                                                        async::CancellationToken) override {
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(provider::ProviderError{false, id(), provider::ProviderErrorKind::CapabilityUnavailable});
  }
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                                      async::CancellationToken) override {
    // Taken before the request is noted, so the first request is number 0, as `empty_from` and
    // `fail_at` count.
    const int n = static_cast<int>(asked.size());
    asked.push_back(request);
    if (n == fail_at) co_return std::unexpected(provider::ProviderError{true, id(), provider::ProviderErrorKind::Unavailable});
    domain::PriceHistory out;
    out.instrument = request.instrument;
    out.provider = id();
    out.interval = request.interval;
    // The second condition keeps -1 meaning "never"; without it every request number would pass
    // the first.
    if (n >= empty_from && empty_from >= 0) co_return out;
    // Walks from the newest minute down so that the limit cuts off the oldest bars, which is why
    // the page has to be reversed afterwards.
    for (int i = count - 1; i >= 0 && out.bars.size() < request.limit; --i) {
      const auto t = kFirst + minutes(i);
      // Both ends of the window are inclusive: a bar exactly at `end` is answered.
      if (t < request.start || (!ignores_end && t > request.end)) continue;
      out.bars.push_back(minute_bar(i));
    }
    std::reverse(out.bars.begin(), out.bars.end());
    co_return out;
  }

 private:
  static constexpr std::array<provider::ProviderCapability, 1> kCaps{provider::ProviderCapability::PriceHistory};
};

// The limit is left for the loader to set. The tests pass 20000 as the last minute, later than any
// bar kept, so the first page always starts from the newest bar.
domain::HistoryRequest window(int from_minute, int to_minute) {
  domain::HistoryRequest r;
  r.instrument.symbol = "AAPL";
  r.instrument.asset_class = domain::AssetClass::Equity;
  r.interval = domain::BarInterval::OneMinute;
  r.start = kFirst + minutes(from_minute);
  r.end = kFirst + minutes(to_minute);
  return r;
}

TEST(HistoryPages, EveryBarOfTheWindowOldestFirstEachOnce) {
  struct Case {
    const char* name;
    int count;
    int window_from;
    bool ignores_end;
    int empty_from;
    std::size_t bars;      // answered, the oldest being `first`
    int first;
    std::size_t requests;
  };
  // With 12,345 bars the pages hold minutes 7345-12344, 2345-7344 and 0-2344, and the short third
  // one ends the load. A full page does not end it while its oldest bar is later than the window
  // start, so exactly 5,000 bars cost a second, empty request. When the end is ignored, the second
  // page repeats the first and adds nothing older, which must stop the load rather than loop.
  const Case cases[] = {
      {"12,345 bars", 12345, -10, false, -1, 12345, 0, 3},
      {"exactly one page", 5000, -10, false, -1, 5000, 0, 2},
      {"an empty second page", 8000, -10, false, 1, 5000, 3000, 2},
      {"a vendor ignoring the end", 12345, -10, true, -1, 5000, 7345, 2},
      {"the window starts inside the second page", 12345, 6000, false, -1, 6345, 6000, 2},
      {"a full page reaching the window start", 12345, 7345, false, -1, 5000, 7345, 1},
      {"nothing at all", 0, -10, false, -1, 0, 0, 1},
  };
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBars provider;
    provider.count = c.count;
    provider.ignores_end = c.ignores_end;
    provider.empty_from = c.empty_from;
    auto loaded = runtime.block_on(load_every_page(provider, window(c.window_from, 20000), {}));
    // The outer result is that of running the task, the inner one the provider's answer.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded);
    const auto& bars = (*loaded)->bars;
    ASSERT_EQ(bars.size(), c.bars);
    if (!bars.empty()) {
      EXPECT_EQ(bars.front().observed_at, kFirst + minutes(c.first));
      EXPECT_EQ(bars.back().observed_at, kFirst + minutes(c.count - 1));
    }
    // Comparing with >= finds a repeated time as well as one out of order.
    EXPECT_TRUE(std::adjacent_find(bars.begin(), bars.end(), [](const auto& a, const auto& b) {
                  return a.observed_at >= b.observed_at;
                }) == bars.end());
    ASSERT_EQ(provider.asked.size(), c.requests);
    for (std::size_t i = 0; i < provider.asked.size(); ++i) {
      EXPECT_EQ(provider.asked[i].limit, kHistoryPage);
      // Each next page ends one second before the oldest bar so far.
      if (i > 0 && !c.ignores_end && c.empty_from < 0) {
        // The end is inclusive, so without the second taken off the oldest bar would come twice.
        // For 12,345 bars the second request ends one second before minute 7345, the third one
        // second before minute 2345.
        EXPECT_EQ(provider.asked[i].end, kFirst + minutes(c.count - 5000 * static_cast<int>(i)) - seconds(1));
      }
    }
  }
}

TEST(HistoryPages, AnErrorOnAnyPageIsTheLoadsError) {
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  ScriptedBars provider;
  provider.count = 12345;
  // The second request fails, after a full first page; the 5,000 bars already loaded are not
  // answered as a partial history.
  provider.fail_at = 1;
  auto loaded = runtime.block_on(load_every_page(provider, window(-10, 20000), {}));
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(*loaded);
  EXPECT_EQ(loaded->error().kind, provider::ProviderErrorKind::Unavailable);
}

TEST(HistoryPages, AnOptionBucketSplitByAPageBoundaryIsOneBar) {
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  ScriptedBars provider;
  // 5,003 minutes: the first page's oldest minute is 0:03, inside the bucket 0:00-0:05 whose first
  // three minutes come on the second page.
  provider.count = 5003;
  auto request = window(-10, 20000);
  request.instrument.asset_class = domain::AssetClass::Option;
  request.interval = domain::BarInterval::FiveMinutes;
  auto loaded = runtime.block_on(load_every_page(provider, request, {}));
  ASSERT_TRUE(loaded && *loaded);
  // Options are asked for in minutes and put into buckets by the loader, whatever interval the
  // caller wanted.
  for (const auto& asked : provider.asked) EXPECT_EQ(asked.interval, domain::BarInterval::OneMinute);
  const auto& bars = (*loaded)->bars;
  EXPECT_EQ((*loaded)->interval, domain::BarInterval::FiveMinutes);
  // That is 1,000 full buckets and one of minutes 5000-5002. Bucketing each page by itself would
  // give 1,002, the first bucket appearing once from each page.
  ASSERT_EQ(bars.size(), 1001u);  // 5,003 minutes in five-minute buckets
  EXPECT_EQ(bars.front().observed_at, kFirst);
  EXPECT_EQ(bars.front().open.value, Decimal::from_u64(0));
  EXPECT_EQ(bars.front().close.value, Decimal::from_u64(4));
  EXPECT_EQ(bars.front().high.value, Decimal::from_u64(4));
  // Minutes 3 and 4 come from the first page and 0 to 2 from the second, so a volume of 5 shows
  // that both parts were joined.
  EXPECT_EQ(bars.front().volume, Decimal::from_u64(5));
  EXPECT_EQ(bars.back().volume, Decimal::from_u64(3));
}

}  // namespace
}  // namespace kova::app::python_host
