// Chart history: planning, bar steps, the cache and the loader.
#include "chart_sources/chart_history.hpp"

#include <algorithm>
#include <chrono>
#include <variant>
#include <fmt/format.h>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/decimal/checked.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/json/read.hpp"
#include "kova/log/log.hpp"

namespace kova::app::chart_history {

namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::sys_days;
using domain::ChartDailyRange;
using domain::DailyChartWindow;
using domain::IntradayChartWindow;
using domain::RangeChartWindow;
using provider::ProviderErrorKind;

// Plans, fetches, cleans and caches the price bars of a chart. load_history looks in the cache,
// waits at the key's gate and looks again; then trim_window turns the requested window into a
// start, an end and a bar limit within 5000. The fetched bars are sorted, filtered and merged into
// longer bars, in that order, and stored without Heikin-Ashi bars, which are added on the way out.
// If LSE fails, stocks and ETFs try the keyless provider, and after that the last cached answer is
// served with a warning.
constexpr auto kMarketOffset = -5h;  // fixed UTC-05:00, no daylight saving
// The same span as the Max range in trim_window.
constexpr std::int64_t kMaxRangeSeconds = 599'184'000;  // 6,935 days
constexpr std::uint16_t kMaxIntradayDays = 183;

// Relies on the intervals being declared from short to long. is_intraday and window_fits_interval
// compare positions, so an interval inserted out of order would be classed wrongly.
std::size_t interval_position(BarInterval interval) { return static_cast<std::size_t>(interval); }
bool is_intraday(BarInterval interval) { return interval_position(interval) <= interval_position(BarInterval::SixHours); }

// The market day differs from the UTC day in the first five hours: 03:00 UTC on 2 March is 22:00
// on 1 March here.
sys_days market_date(Instant t) { return std::chrono::floor<days>(t + kMarketOffset); }

bool is_weekend(sys_days day) {
  const std::chrono::weekday wd{day};
  return wd == std::chrono::Saturday || wd == std::chrono::Sunday;
}

// Minutes of one fetched bar, the interval fetched and the bucket length of the merged bars.
struct FetchRow {
  // Zero marks daily bars, and bars_per_day tests for it before it divides.
  std::uint32_t minutes;  // 0 for oneDay
  BarInterval fetch;
  // None means that the fetched bars are used as they are.
  std::optional<std::uint64_t> aggregate;
};

// Three intervals are built from shorter bars: 30 minutes from 15-minute bars, four and six hours
// from hourly bars. Weekly and monthly have no row, which makes trim_window refuse them.
std::optional<FetchRow> fetch_row(BarInterval interval) {
  switch (interval) {
    case BarInterval::OneMinute: return FetchRow{1, BarInterval::OneMinute, std::nullopt};
    case BarInterval::FiveMinutes: return FetchRow{5, BarInterval::FiveMinutes, std::nullopt};
    case BarInterval::FifteenMinutes: return FetchRow{15, BarInterval::FifteenMinutes, std::nullopt};
    case BarInterval::ThirtyMinutes: return FetchRow{15, BarInterval::FifteenMinutes, 30};
    case BarInterval::OneHour: return FetchRow{60, BarInterval::OneHour, std::nullopt};
    case BarInterval::FourHours: return FetchRow{60, BarInterval::OneHour, 240};
    case BarInterval::SixHours: return FetchRow{60, BarInterval::OneHour, 360};
    case BarInterval::OneDay: return FetchRow{0, BarInterval::OneDay, std::nullopt};
    case BarInterval::OneWeek:
    case BarInterval::OneMonth: break;
  }
  return std::nullopt;
}

// Keeps a limit between 50 and 5000. A negative count is treated as too large, not as too small.
std::uint16_t clamp_bar_count(std::int64_t count) {
  if (count >= 5000 || count < 0) return 5000;
  if (count <= 50) return 50;
  return static_cast<std::uint16_t>(count);
}

// For stocks 960 / 15 gives 64 bars a day, and for a round-the-clock market 1440 / 60 gives 24.
// The result is at least 1, which max_days_for needs for its division.
std::int64_t bars_per_day(const FetchRow& row, MarketShape shape) {
  if (row.minutes == 0) return 1;
  return std::max<std::int64_t>(1, shape.minutes_per_day / row.minutes);
}

// 4990 is the cap of 5000 less the 10 spare bars that trim_window adds. With 64 bars a day 77 days
// fit: 77 * 64 + 10 = 4938. With 1440 a day only 3 do.
std::int64_t max_days_for(std::int64_t per_day) {
  const std::int64_t days = per_day > 4990 ? 0 : 4990 / per_day;
  return std::max<std::int64_t>(1, days);
}

// The prefix keeps the three kinds of window apart. Daily and intraday keys hold no date, so the
// same key is reused as time passes and only the entry's age tells whether it is current. A range
// key holds its exact ends.
std::string window_key(const ChartHistoryWindow& window) {
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, DailyChartWindow>) {
          return fmt::format("daily:{}", json::enum_name(w.range));
        } else if constexpr (std::is_same_v<W, IntradayChartWindow>) {
          return fmt::format("intraday:{}", w.days);
        } else {
          return fmt::format("range:{}:{}", w.start.time_since_epoch().count(), w.end.time_since_epoch().count());
        }
      },
      window);
}

}  // namespace

// A given dataset decides alone: with any other dataset name the answer is false, even for an
// equity.
bool is_stocks_or_etf(const ChartHistoryRequest& request) {
  if (request.provider_dataset) {
    const auto& d = *request.provider_dataset;
    return d == "etf" || d == "etfs" || d == "stocks";
  }
  return request.instrument.asset_class == domain::AssetClass::Equity ||
         request.instrument.asset_class == domain::AssetClass::Etf;
}

// Stocks and ETFs count 16 hours a day on five days, everything else the full day on seven. These
// figures drive the day counts and bar limits in trim_window.
MarketShape market_shape(bool stocks_or_etf) {
  if (stocks_or_etf) return MarketShape{960, 5};
  return MarketShape{1440, 7};
}

bool window_fits_interval(BarInterval interval, const ChartHistoryWindow& window) {
  if (const auto* daily = std::get_if<DailyChartWindow>(&window)) {
    (void)daily;
    return interval == BarInterval::OneDay;
  }
  if (const auto* intraday = std::get_if<IntradayChartWindow>(&window)) {
    // The upper bound on days is held here. trim_window limits the days only by what fits into the
    // bar cap.
    return is_intraday(interval) && intraday->days >= 1 && intraday->days <= kMaxIntradayDays;
  }
  const auto& range = std::get<RangeChartWindow>(window);
  // Weekly and monthly bars are refused for ranges, in line with fetch_row, which has no row for
  // them.
  if (interval_position(interval) > interval_position(BarInterval::OneDay)) return false;
  if (!(range.start < range.end)) return false;
  return range.end - range.start <= std::chrono::seconds(kMaxRangeSeconds);
}

// Turns a window into the query to send. Daily windows get a fixed start and limit by range,
// intraday windows count trading days back from now, and explicit ranges keep their end and lose
// their beginning if too long. Every shortening adds a notice for the user.
std::expected<ChartWindowPlan, ProviderErrorKind> trim_window(BarInterval interval, const ChartHistoryWindow& window,
                                                              MarketShape shape, Instant now) {
  const auto refused = std::unexpected(ProviderErrorKind::InvalidRequest);
  ChartWindowPlan plan;
  if (const auto* daily = std::get_if<DailyChartWindow>(&window)) {
    if (interval != BarInterval::OneDay) return refused;
    std::int64_t base = 370;
    switch (daily->range) {
      case ChartDailyRange::Ytd: {
        // The year is taken from the UTC date of now, not from the market date.
        const std::chrono::year_month_day today{std::chrono::floor<days>(now)};
        plan.start = Instant(sys_days(today.year() / std::chrono::January / 1));
        base = 370;
        break;
      }
      case ChartDailyRange::OneYear:
        plan.start = now - days(365);
        base = 370;
        break;
      case ChartDailyRange::FiveYears:
        plan.start = now - days(1826);
        base = 1330;
        break;
      case ChartDailyRange::Max:
        plan.start = now - days(6935);
        base = 5000;
        break;
    }
    // The base counts are for a five-day week and are scaled to the market: 370 stays 370 for
    // stocks and becomes 370 * 7 / 5 = 518 for a seven-day market. The cap matters for Max, where
    // 5000 would become 7000.
    plan.bar_limit = static_cast<std::uint16_t>(
        std::min<std::int64_t>(5000, base * static_cast<std::int64_t>(shape.trading_days_per_week) / 5));
    plan.end = now;
    plan.fetch_interval = BarInterval::OneDay;
    return plan;
  }

  if (const auto* intraday = std::get_if<IntradayChartWindow>(&window)) {
    if (!is_intraday(interval) || intraday->days < 1) return refused;
    const auto row = *fetch_row(interval);
    const auto per_day = bars_per_day(row, shape);
    const auto max_days = max_days_for(per_day);
    // One-minute stock bars make 960 a day, so 4990 / 960 allows 5 days. A request for 30 days is
    // cut to 5 and gets the notice.
    const std::int64_t n = std::min<std::int64_t>(max_days, intraday->days);
    if (max_days < intraday->days) {
      plan.notices.push_back(fmt::format(
          "Window shortened to the most recent {} trading days; the provider serves at most 5000 bars per request.",
          max_days));
    }
    const bool continuous = shape.trading_days_per_week >= 7 && shape.minutes_per_day >= 1440;
    const auto market_now = now + kMarketOffset;
    const auto seconds_of_day = std::chrono::floor<std::chrono::seconds>(market_now - std::chrono::floor<days>(market_now));
    // Before 04:00 market time the count starts from the previous day, so an early request does
    // not spend one of its days on a day with no bars yet. Markets open all day are exempt.
    const bool early = !continuous && seconds_of_day < 4h;
    sys_days date = market_date(now);
    if (early) date -= days(1);
    // Monday at 02:00 has just been moved back to Sunday by the early rule; this loop takes it on
    // to Friday.
    if (shape.trading_days_per_week < 7) {
      while (is_weekend(date)) date -= days(1);
      // The current date already counts as one trading day, so n - 1 remain. With n = 3 on a
      // Monday the steps reach Friday and then Thursday, which becomes the start.
      for (std::int64_t remaining = n - 1; remaining > 0;) {
        date -= days(1);
        if (!is_weekend(date)) --remaining;
      }
    } else {
      date -= days(n - 1);
    }
    plan.start = Instant(date) - kMarketOffset;  // 00:00 market time is 05:00 UTC
    plan.end = now;
    // Five days of 15-minute stock bars give 5 * 64 + 10 = 330. An early request adds one more
    // day, 394, because the window still ends now and also covers the hours of today. The clamp
    // keeps the sum within 5000.
    plan.bar_limit = clamp_bar_count((early ? n + 1 : n) * per_day + 10);
    plan.fetch_interval = row.fetch;
    plan.aggregate_minutes = row.aggregate;
    return plan;
  }

  const auto& range = std::get<RangeChartWindow>(window);
  // An end in the future is cut to now, so a range that lies wholly in the future has nothing left
  // and is refused.
  plan.end = std::min(range.end, now);
  if (!(range.start < plan.end)) return refused;
  const auto row = fetch_row(interval);
  if (!row) return refused;
  // Part days are cut off, and a range shorter than a day counts as one so that the limit never
  // falls to nothing.
  const std::int64_t calendar_days =
      std::max<std::int64_t>(1, std::chrono::duration_cast<days>(plan.end - range.start).count());
  const std::int64_t per_week = shape.trading_days_per_week;
  // Estimates the trading days from the calendar: 30 days in a five-day market give 30 * 5 / 7 =
  // 21. Holidays are not considered.
  const std::int64_t trading_days = std::max<std::int64_t>(1, calendar_days * per_week / 7);
  const auto per_day = bars_per_day(*row, shape);
  const auto max_days = max_days_for(per_day);
  std::int64_t n = trading_days;
  if (max_days < trading_days) {
    // Converts the allowed trading days back to calendar days, counted from the end so that the
    // latest part is kept: 77 trading days become 77 * 7 / 5 = 107 calendar days. The minimum of 1
    // prevents a division by zero.
    plan.start = plan.end - days(max_days * 7 / std::max<std::int64_t>(1, per_week));
    n = max_days;
    plan.notices.push_back(fmt::format(
        "Window shortened to the {} trading days before {}; the provider serves at most 5000 bars per request.",
        max_days, kova::timetext::format_date(std::chrono::year_month_day{std::chrono::floor<days>(plan.end)})));
  } else {
    plan.start = range.start;
  }
  plan.bar_limit = clamp_bar_count(n * per_day + 10);
  plan.fetch_interval = row->fetch;
  plan.aggregate_minutes = row->aggregate;
  return plan;
}

// Returns bars in ascending time with one bar per timestamp. The stable sort keeps equal
// timestamps in input order, so the bar that came last wins. bucket_bars_by_minutes and
// attach_heikin_ashi depend on this order.
std::vector<PriceBar> sort_dedup_bars(std::vector<PriceBar> bars) {
  std::stable_sort(bars.begin(), bars.end(),
                   [](const PriceBar& a, const PriceBar& b) { return a.observed_at < b.observed_at; });
  std::vector<PriceBar> out;
  out.reserve(bars.size());
  for (auto& bar : bars) {
    if (!out.empty() && out.back().observed_at == bar.observed_at) {
      out.back() = std::move(bar);
    } else {
      out.push_back(std::move(bar));
    }
  }
  return out;
}

// Expects bars in ascending time. Returns none when a volume sum leaves the decimal range; a
// length of zero returns the bars unchanged.
std::optional<std::vector<PriceBar>> bucket_bars_by_minutes(const std::vector<PriceBar>& bars, std::uint64_t minutes) {
  std::vector<PriceBar> out;
  if (minutes == 0) return bars;
  const std::int64_t length = static_cast<std::int64_t>(minutes) * 60;
  std::optional<sys_days> bucket_day;
  std::int64_t anchor = 0;
  std::int64_t bucket_index = 0;
  for (const auto& bar : bars) {
    const auto day = market_date(bar.observed_at);
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(bar.observed_at).time_since_epoch().count();
    const bool new_day = !bucket_day || day != *bucket_day;
    // Buckets are counted from the first bar of each market day, not from midnight. If a day's
    // first bar is at 04:00, four-hour buckets start at 04:00, 08:00 and 12:00. No bucket runs
    // across two market days.
    if (new_day) anchor = seconds;
    // Integer division cuts towards zero, so times before the anchor need their own form to round
    // down: one second before it gives -1 and not 0. In sorted input this does not occur.
    const std::int64_t index = (seconds - anchor) >= 0 ? (seconds - anchor) / length
                                                       : -((anchor - seconds + length - 1) / length);
    // A new bucket starts as a copy of its first bar, which fixes its time and open. Stretches
    // without bars produce no empty buckets.
    if (out.empty() || new_day || index != bucket_index) {
      out.push_back(bar);
      bucket_day = day;
      bucket_index = index;
      continue;
    }
    auto& bucket = out.back();
    if (bar.high.value > bucket.high.value) bucket.high = bar.high;
    if (bar.low.value < bucket.low.value) bucket.low = bar.low;
    // Overwritten by each bar, so the last one in the bucket sets the close.
    bucket.close = bar.close;
    auto volume = bucket.volume.checked_add(bar.volume);
    if (!volume) return std::nullopt;
    bucket.volume = *volume;
  }
  return out;
}

namespace {

// The mean of two decimals, which is always representable: exact from the sum where that fits;
// otherwise (both large, of one sign) half the way from one to the other, the last digit
// rounded half to even.
kova::Decimal mean_of_two(kova::Decimal a, kova::Decimal b) {
  const kova::Decimal two(2);
  if (auto sum = a.checked_add(b)) return sum->checked_div(two).value_or(a);
  return (kova::CheckedDecimal(a) + (kova::CheckedDecimal(b) - a) / two).value_or(a);
}

// An overflow anywhere in the chain leaves it without a value, so one test at the end is enough.
// The fallback averages two pair means, which stay within the range of the inputs.
kova::Decimal mean_of_four(kova::Decimal a, kova::Decimal b, kova::Decimal c, kova::Decimal d) {
  const kova::CheckedDecimal mean = (kova::CheckedDecimal(a) + b + c + d) / kova::Decimal(4);
  if (mean) return *mean;
  return mean_of_two(mean_of_two(a, b), mean_of_two(c, d));
}

}  // namespace

// Each bar depends on the one before it, so the bars must be in time order. A bar with open 10,
// high 16, low 9 and close 13 gives the close 48 / 4 = 12 and, as the first bar, the open (10 +
// 13) / 2 = 11.5. The next bar then opens at (11.5 + 12) / 2 = 11.75.
ChartHistoryResponse attach_heikin_ashi(ChartHistoryResponse response, bool include) {
  if (!include) return response;
  std::vector<PriceBar> ha;
  ha.reserve(response.bars.size());
  std::optional<kova::Decimal> prev_open, prev_close;
  for (const auto& bar : response.bars) {
    const auto o = bar.open.value, h = bar.high.value, l = bar.low.value, c = bar.close.value;
    const kova::Decimal ha_close = mean_of_four(o, h, l, c);
    // Both previous values are set together, so testing the open covers the close as well.
    const kova::Decimal ha_open = prev_open ? mean_of_two(*prev_open, *prev_close) : mean_of_two(o, c);
    // The computed open can lie outside the bar's own range after a jump in price, so high and low
    // are widened to contain it.
    kova::Decimal ha_high = h;
    if (ha_open > ha_high) ha_high = ha_open;
    if (ha_close > ha_high) ha_high = ha_close;
    kova::Decimal ha_low = l;
    if (ha_open < ha_low) ha_low = ha_open;
    if (ha_close < ha_low) ha_low = ha_close;
    // The Model kind marks these prices as computed, not traded.
    auto price = [&](kova::Decimal v) { return domain::Price{v, bar.open.currency, domain::PriceKind::Model}; };
    ha.push_back(PriceBar{bar.observed_at, price(ha_open), price(ha_high), price(ha_low), price(ha_close), bar.volume});
    prev_open = ha_open;
    prev_close = ha_close;
  }
  response.heikin_ashi_bars = std::move(ha);
  return response;
}

// Removes unusable bars in place and returns how many went, which load_history reports as dropped
// bars.
std::size_t filter_bars(std::vector<PriceBar>& bars, bool stocks_or_etf) {
  const kova::Decimal hundred(100);
  const auto threshold = *kova::Decimal::from_scaled(5, 2);  // 0.05 %
  const auto before = bars.size();
  std::erase_if(bars, [&](const PriceBar& bar) {
    // This test comes first, so the division by the close below never meets zero.
    if (!bar.close.value.is_positive()) return true;
    if (bar.high.value < bar.low.value) return true;
    // A nearly flat weekend bar of a stock is dropped: with a close of 100 a range of 0.04 is 0.04
    // % and goes, while 0.06 stays. The weekend is judged by the UTC date.
    if (stocks_or_etf && is_weekend(std::chrono::floor<days>(bar.observed_at))) {
      auto range = bar.high.value.checked_sub(bar.low.value);
      // If the range or ratio cannot be computed, the bar is kept.
      if (!range) return false;
      auto ratio = range->checked_div(bar.close.value);
      if (!ratio) return false;
      auto percent = ratio->checked_mul(hundred);
      if (percent && *percent <= threshold) return true;
    }
    return false;
  });
  return before - bars.size();
}

// The Heikin-Ashi option is left out of the key because cached answers never contain those bars.
// Any new request field that changes the bars has to be added here.
std::string cache_key(const ChartHistoryRequest& request) {
  return fmt::format("{}:{}:{}:{}:{}", request.instrument.id, request.provider_symbol,
                     request.provider_dataset.value_or(""), json::enum_name(request.interval),
                     window_key(request.window));
}

// ---- cache ----

async::Task<std::optional<ChartHistoryResponse>> ChartHistoryCache::lookup(std::string key, async::Duration max_age) {
  auto entries = co_await entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end()) co_return std::nullopt;
  // An entry that is too old is not erased, because load_history may ask for the same entry again
  // with the longer kMaxEntryAge.
  if (async::now() - it->second.stored_at >= max_age) co_return std::nullopt;
  co_return it->second.response;
}

async::Task<void> ChartHistoryCache::put(std::string key, ChartHistoryResponse response) {
  auto entries = co_await entries_.lock();
  const auto now = async::now();
  std::erase_if(*entries, [&](const auto& kv) {
    return std::chrono::floor<std::chrono::seconds>(now - kv.second.stored_at) >= kMaxEntryAge;
  });
  // Room is made before the insertion, so the map does not grow beyond its capacity. The entry
  // stored longest ago goes, however often it was read.
  if (entries->size() >= kCacheCapacity) {
    auto earliest = std::min_element(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    entries->erase(earliest);
  }
  // Heikin-Ashi bars are removed so that a later request without them does not receive them from
  // the cache.
  response.heikin_ashi_bars.reset();
  (*entries)[std::move(key)] = Entry{std::move(response), now};
}

// Returns one mutex per key for as long as somebody holds it. The map keeps only weak pointers, so
// a gate vanishes with its last user, and expired entries are cleared on each call. The caller
// must keep the returned pointer while it waits or holds the lock.
std::shared_ptr<async::Mutex<>> ChartHistoryCache::gate(const std::string& key) {
  std::lock_guard lock(gates_mutex_);
  std::erase_if(gates_, [](const auto& kv) { return kv.second.expired(); });
  if (auto existing = gates_[key].lock()) return existing;
  auto made = std::make_shared<async::Mutex<>>();
  gates_[key] = made;
  return made;
}

// Also gives 0 when the entries are locked at that moment, since it does not wait.
std::size_t ChartHistoryCache::size_for_tests() {
  auto guard = entries_.try_lock();
  return guard ? (*guard)->size() : 0;
}

std::string_view stale_notice() { return "LSE is unavailable; bars come from the keyless directory feed."; }

// ---- loader ----

namespace {

constexpr std::string_view kEmptyRefreshNotice = "The provider returned no bars; showing the last loaded bars.";
constexpr std::string_view kFailedRefreshNotice = "The provider refresh failed; showing the last loaded bars.";

// Stops at the largest 16-bit value instead of wrapping round to a small count.
std::uint16_t capped(std::size_t dropped) { return static_cast<std::uint16_t>(std::min<std::size_t>(dropped, 65535)); }

// An empty answer always falls short. Otherwise only daily bars are judged: they fall short when
// the first one is more than 30 days after the planned start. For a window from 1 January a first
// bar on 20 January is accepted, one on 5 February is not.
bool coverage_falls_short(const ChartHistoryRequest& request, const ChartWindowPlan& plan,
                          const std::vector<PriceBar>& bars) {
  if (bars.empty()) return true;
  const bool daily_like = std::holds_alternative<DailyChartWindow>(request.window) ||
                          (std::holds_alternative<RangeChartWindow>(request.window) &&
                           request.interval == BarInterval::OneDay);
  if (!daily_like) return false;
  return bars.front().observed_at > plan.start + std::chrono::seconds(2'592'000);
}

}  // namespace

async::Task<provider::ProviderResult<ChartHistoryResponse>> load_history(
    ChartHistoryRequest request, std::shared_ptr<ChartHistoryCache> cache,
    std::shared_ptr<provider::MarketDataProvider> lse, std::shared_ptr<provider::MarketDataProvider> keyless,
    async::CancellationToken token) {
  const std::string key = cache_key(request);
  const async::Duration fresh =
      std::holds_alternative<DailyChartWindow>(request.window) ? async::Duration(kFreshDaily) : async::Duration(kFreshIntraday);
  const bool include_ha = request.include_heikin_ashi;

  auto first = co_await cache->lookup(key, fresh);
  if (first) co_return attach_heikin_ashi(std::move(*first), include_ha);

  // Requests for the same key queue here, so one of them fetches while the others wait. The
  // pointer is declared before the guard and so outlives it.
  auto gate = cache->gate(key);
  auto gate_guard = co_await gate->lock();

  // Whoever waited at the gate usually finds the answer stored by the request before it; without
  // this second look each would fetch again.
  auto second = co_await cache->lookup(key, fresh);
  if (second) co_return attach_heikin_ashi(std::move(*second), include_ha);

  const Instant now = async::wall_now();
  const bool stocks = is_stocks_or_etf(request);
  auto planned = trim_window(request.interval, request.window, market_shape(stocks), now);
  if (!planned) {
    // The error carries the id of the LSE provider, which is used without a null check here and
    // below, unlike the keyless one.
    co_return std::unexpected(provider::ProviderError{false, lse->id(), ProviderErrorKind::InvalidRequest});
  }
  const ChartWindowPlan plan = std::move(*planned);

  domain::HistoryRequest query;
  query.instrument = request.instrument;
  query.provider_symbol = request.provider_symbol;
  query.provider_dataset = request.provider_dataset;
  query.interval = plan.fetch_interval;
  query.start = plan.start;
  query.end = plan.end;
  query.limit = plan.bar_limit;

  ChartHistoryResponse response;
  response.interval = request.interval;
  response.window_start = plan.start;
  response.window_end = plan.end;
  response.requested_at = now;
  response.warnings = plan.notices;

  auto lse_query = query;
  auto lse_token = token.child_token();
  auto lse_reply = co_await lse->history(std::move(lse_query), lse_token);

  std::optional<provider::ProviderError> lse_error;
  std::vector<PriceBar> bars;
  std::size_t dropped = 0;
  if (lse_reply) {
    bars = sort_dedup_bars(std::move(lse_reply->bars));
    dropped = filter_bars(bars, stocks);
    response.provider = lse_reply->provider;
    response.instrument = lse_reply->instrument;

    // LSE has answered here, but its bars start too late. The keyless provider is asked for the
    // same window, and a failure there is only logged because the LSE bars can still be shown.
    if (stocks && keyless && coverage_falls_short(request, plan, bars)) {
      auto keyless_query = query;
      auto keyless_reply = co_await keyless->history(std::move(keyless_query), token);
      if (!keyless_reply) {
        log::warn("kova.chart", "chart_history_fallback_failed",
                  {{"kind", provider::kind_name(keyless_reply.error().kind)}});
      } else {
        auto other = sort_dedup_bars(std::move(keyless_reply->bars));
        const std::size_t other_dropped = filter_bars(other, stocks);
        // The other bars are taken only if they reach further back. They replace the LSE bars as a
        // whole, so two sources are never mixed in one series.
        if (!other.empty() && (bars.empty() || other.front().observed_at < bars.front().observed_at)) {
          bars = std::move(other);
          dropped = other_dropped;
          response.provider = keyless_reply->provider;
          log::info("kova.chart", "chart_history_coverage_fallback",
                    {{"provider", provider::display_name(keyless_reply->provider)}});
        }
      }
    }
    // Merging comes after the filter and the choice of source, so bad bars cannot distort a merged
    // high or low, and the dropped count refers to fetched bars.
    if (plan.aggregate_minutes) {
      auto bucketed = bucket_bars_by_minutes(bars, *plan.aggregate_minutes);
      if (bucketed) {
        bars = std::move(*bucketed);
      } else {
        // A volume sum beyond the decimal range: the provider's answer is malformed.
        lse_error = provider::ProviderError{true, response.provider, ProviderErrorKind::MalformedResponse};
      }
    }
  }
  if (lse_reply && !lse_error) {
    // An empty answer does not blank a chart that had bars: an older entry is returned if there is
    // one. The warning goes on the returned copy, not into the cache.
    if (bars.empty()) {
      auto last = co_await cache->lookup(key, kMaxEntryAge);
      if (last) {
        log::warn("kova.chart", "chart_history_empty_refresh");
        last->warnings.emplace_back(kEmptyRefreshNotice);
        co_return attach_heikin_ashi(std::move(*last), include_ha);
      }
    }
    response.bars = std::move(bars);
    response.dropped_bars = capped(dropped);
    // Empty answers are not stored. Storing one would overwrite the last good bars and hide the
    // provider's recovery while the entry counts as fresh.
    if (!response.bars.empty()) {
      auto stored = response;
      co_await cache->put(key, std::move(stored));
    }
    co_return attach_heikin_ashi(std::move(response), include_ha);
  }

  // The error is already set when merging failed after a good reply; otherwise the request itself
  // failed and its error is taken.
  if (!lse_error) lse_error = lse_reply.error();
  if (stocks && keyless) {
    auto keyless_query = query;
    auto keyless_reply = co_await keyless->history(std::move(keyless_query), token);
    if (keyless_reply) {
      bars = sort_dedup_bars(std::move(keyless_reply->bars));
      dropped = filter_bars(bars, stocks);
      // If merging overflows here too, the keyless answer is discarded and the cached one is
      // tried.
      bool bucketed = true;
      if (plan.aggregate_minutes) {
        auto buckets = bucket_bars_by_minutes(bars, *plan.aggregate_minutes);
        bucketed = buckets.has_value();
        if (buckets) bars = std::move(*buckets);
      }
      if (bucketed && !bars.empty()) {
        log::warn("kova.chart", "chart_history_outage_fallback", {{"reason", lse_error->text()}});
        // Set from the request, because the instrument is otherwise filled in only from an LSE
        // reply.
        response.instrument = request.instrument;
        response.provider = keyless_reply->provider;
        response.bars = std::move(bars);
        response.dropped_bars = capped(dropped);
        response.warnings.emplace_back(stale_notice());
        // Copied after the warning was added, so later cache hits repeat the notice. While the
        // entry is fresh those hits do not ask LSE again.
        auto stored = response;
        co_await cache->put(key, std::move(stored));
        co_return attach_heikin_ashi(std::move(response), include_ha);
      }
    }
  }

  // The last resort accepts any entry younger than kMaxEntryAge, even one past its freshness.
  auto last = co_await cache->lookup(key, kMaxEntryAge);
  if (last) {
    log::warn("kova.chart", "chart_history_stale", {{"reason", lse_error->text()}});
    last->warnings.emplace_back(kFailedRefreshNotice);
    co_return attach_heikin_ashi(std::move(*last), include_ha);
  }
  // Reports the LSE error even when the keyless provider failed as well.
  co_return std::unexpected(*lse_error);
}

}  // namespace kova::app::chart_history
