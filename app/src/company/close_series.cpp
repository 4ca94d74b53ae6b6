// The close series loader of the statistics and the ratio analysis.
#include "company/close_series.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "chart_sources/chart_history.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/decimal_float.hpp"
#include "kova/text/ascii.hpp"

namespace kova::app::company_statistics {

namespace {

// A failed search is no hits: another provider may still know the symbol.
async::Task<std::vector<domain::InstrumentSearchHit>> search_or_nothing(
    std::shared_ptr<provider::MarketDataProvider> provider, std::string symbol, async::CancellationToken token,
    bool& answered) {
  domain::InstrumentSearchRequest request{std::move(symbol), 10, std::nullopt};
  auto child = token.child_token();
  auto hits = co_await provider->search(std::move(request), std::move(child));
  // A provider that says it has no such symbol has answered; one that failed has not.
  if (!hits) {
    if (hits.error().kind == provider::ProviderErrorKind::InstrumentNotFound) answered = true;
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  // An empty list of hits is an answer too.
  answered = true;
  co_return std::move(*hits);
}

}  // namespace

async::Task<std::vector<domain::InstrumentSearchHit>> search_listings(
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::string symbol, async::CancellationToken token, bool* unreachable) {
  // Shared by both searches, which only ever set it to true. If the primary fails and the
  // secondary answers with no hits, it ends up true and the symbol counts as unknown, not as
  // unreachable.
  bool answered = false;
  // The symbol is copied here because the second search needs it as well. The primary's hits go
  // first, which decides the fallback in choose_listing.
  auto hits = co_await search_or_nothing(std::move(primary), symbol, token, answered);
  if (secondary) {
    auto more = co_await search_or_nothing(std::move(secondary), symbol, token, answered);
    hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (unreachable != nullptr) *unreachable = !answered;
  co_return hits;
}

std::optional<domain::InstrumentSearchHit> choose_listing(std::span<const domain::InstrumentSearchHit> hits,
                                                          std::string_view symbol) {
  if (hits.empty()) return std::nullopt;
  // Looks through all hits before falling back, so an exact match from the secondary beats a
  // merely similar first hit from the primary.
  for (const auto& hit : hits) {
    if (kova::text::equals_ignoring_ascii_case(hit.instrument.symbol, symbol)) return hit;
  }
  return hits.front();
}

domain::ChartHistoryRequest five_year_daily_request(const domain::InstrumentSearchHit& listing) {
  domain::ChartHistoryRequest request;
  // Instrument, provider symbol and dataset come from the same hit, so the request describes one
  // listing throughout.
  request.instrument = listing.instrument;
  request.provider_symbol = listing.provider_symbol;
  request.provider_dataset = listing.provider_dataset;
  request.interval = domain::BarInterval::OneDay;
  request.window = domain::DailyChartWindow{domain::ChartDailyRange::FiveYears};
  request.include_heikin_ashi = false;
  return request;
}

std::vector<analytics::DatedValue> daily_closes(std::span<const domain::PriceBar> bars) {
  std::vector<analytics::DatedValue> points;
  points.reserve(bars.size());
  for (const auto& bar : bars) {
    const auto close = domain::decimal_to_finite_f64(bar.close.value);
    if (!close || !(*close > 0)) continue;
    // Rounds down to the day in UTC: a bar observed at 23:30 UTC on 5 March belongs to 5 March,
    // whatever the exchange's local date.
    points.push_back({std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(bar.observed_at)), *close});
  }
  // Stable: of the points of one date the last visited stays, whatever the answer's order.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
    return std::chrono::sys_days(a.date) < std::chrono::sys_days(b.date);
  });
  std::vector<analytics::DatedValue> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    // The points are sorted, so equal dates are neighbours and a look at the last one kept is
    // enough. Closes of 10 and then 11 on one date leave 11.
    if (!out.empty() && out.back().date == p.date) {
      out.back() = p;
    } else {
      out.push_back(p);
    }
  }
  return out;
}

async::Task<provider::ProviderResult<CloseSeries>> load_close_series(
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::string symbol, std::shared_ptr<chart_history::ChartHistoryCache> cache, async::CancellationToken token) {
  bool unreachable = false;
  // Both providers are passed as copies: the error below and load_history still need them.
  auto hits = co_await search_listings(primary, secondary, symbol, token, &unreachable);
  auto chosen = choose_listing(hits, symbol);
  if (!chosen) {
    // No provider could be asked: the symbol may well exist.
    const auto kind = unreachable ? provider::ProviderErrorKind::Unavailable : provider::ProviderErrorKind::InstrumentNotFound;
    // Names the primary even when the secondary was asked too. The primary must therefore not be
    // null, while a null secondary is simply skipped by the search.
    co_return std::unexpected(provider::ProviderError{unreachable, primary->id(), kind});
  }

  auto request = five_year_daily_request(*chosen);
  auto child = token.child_token();
  // The last use of the cache and the providers, so they can be moved; from here on they must not
  // be touched.
  auto history = co_await chart_history::load_history(std::move(request), std::move(cache), std::move(primary),
                                                      std::move(secondary), std::move(child));
  if (!history) co_return std::unexpected(history.error());

  CloseSeries series;
  // Can be empty although the load succeeded, when no bar has a usable close.
  series.points = daily_closes(history->bars);
  series.name = chosen->instrument.display_name;
  series.currency = chosen->instrument.currency;
  // The listing's own symbol and not the typed one, so a caller can hand both to
  // unlisted_symbol_warning.
  series.symbol = chosen->instrument.symbol;
  co_return series;
}

std::optional<std::string> unlisted_symbol_warning(std::string_view key, std::string_view symbol,
                                                   std::string_view name) {
  // A difference in case alone is no other listing: "abc" against "ABC" gives no warning. Key
  // "ABC" answered by "ABCD" gives "ABC is not listed under that symbol; showing ABCD (name)."
  if (kova::text::equals_ignoring_ascii_case(key, symbol)) return std::nullopt;
  return fmt::format("{} is not listed under that symbol; showing {} ({}).", key, symbol, name);
}

}  // namespace kova::app::company_statistics
