// The dividends loader.
#include "company/dividends_loader.hpp"

#include <algorithm>
#include <utility>

#include "company/company_dividends.hpp"
#include "chart_sources/chart_events_loader.hpp"
#include "chart_sources/chart_history.hpp"
#include "company/close_series.hpp"
#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/reference.hpp"
#include "kova/provider/yfinance/corporate.hpp"
#include "kova/text/ascii.hpp"

namespace kova::app::company_dividends {

namespace {

using std::chrono::sys_days;

// Builds a ticker's dividend report by collecting rows from two sources, adding prices and passing
// it all to the calculation. These rows are the meeting point: the LSE step fills them first, then
// the Yahoo step fills only a list that is still empty. The prices come from a separate history
// load and may be missing without failing the report. A cached report ends the load before any
// provider is asked, and only a completed report is stored.
struct SourceRows {
  std::vector<DividendRow> dividends;
  std::vector<SplitRow> splits;
  bool lse_dividends = false;
};

// LSE's two tables; a failed table is simply empty.
async::Task<SourceRows> lse_rows(const provider::lse::LseClient& lse, std::string key, std::string currency,
                                 async::CancellationToken token) {
  SourceRows rows;
  std::string dividends_table = "dividends";
  auto dividends_token = token.child_token();
  auto dividends = co_await provider::lse::get_reference_rows(lse, std::move(dividends_table), key, dividends_token);
  if (dividends) {
    for (const auto& row : provider::lse::parse_dividends(*dividends)) {
      rows.dividends.push_back(DividendRow{dividend_currency(row.currency, currency), row.dividend_amount,
                                           row.effective_date, row.declaration_date, row.record_date,
                                           row.payment_date});
    }
    // A table that loads but holds no rows leaves the flag false, so the source label follows the
    // rows actually used, not the success of the request.
    rows.lse_dividends = !rows.dividends.empty();
  }
  std::string splits_table = "stock_splits";
  auto splits_token = token.child_token();
  auto splits = co_await provider::lse::get_reference_rows(lse, std::move(splits_table), key, splits_token);
  if (splits) {
    for (const auto& row : provider::lse::parse_stock_splits(*splits)) {
      const auto factor = split_factor(row.split_to, row.split_from);
      // A split without a usable factor is dropped. If that empties the list, Yahoo's splits are
      // used in its place.
      if (!factor) continue;
      rows.splits.push_back(SplitRow{chart_events::split_ratio_text(row.split_to, row.split_from), *factor, row.date});
    }
  }
  co_return rows;
}

void take_yahoo_rows(SourceRows& rows, const provider::yfinance::corporate::CorporateActions& yahoo,
                     const std::string& currency) {
  // Dividends and splits are decided separately, and one list never mixes sources. With 12 LSE
  // dividends and no LSE splits, the dividends stay and only the splits come from Yahoo. Yahoo
  // dividends take the listing's currency and leave the other three dates absent.
  if (rows.dividends.empty()) {
    for (const auto& d : yahoo.dividends) {
      rows.dividends.push_back(DividendRow{currency, d.amount, d.date, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  if (rows.splits.empty()) {
    for (const auto& s : yahoo.splits) {
      const auto parts = parse_split_ratio(s.ratio);
      if (!parts) continue;
      const auto factor = split_factor(parts->first, parts->second);
      if (!factor) continue;
      rows.splits.push_back(SplitRow{s.ratio, *factor, s.date});
    }
  }
}

// The closes (first bar of each UTC date) and the price of the latest bar, or why there is none.
void take_prices(DividendInputs& inputs, const provider::ProviderResult<domain::ChartHistoryResponse>& history,
                 Date today) {
  // Both early returns leave the price unset and give a reason, but only a failed load also adds a
  // warning.
  if (!history) {
    inputs.warnings.emplace_back("The price history could not be loaded, so no yield is quoted.");
    inputs.yield_reason = "no price could be loaded";
    return;
  }
  const auto& bars = history->bars;
  if (bars.empty()) {
    inputs.yield_reason = "the price history is empty";
    return;
  }
  std::vector<DatedClose> closes;
  closes.reserve(bars.size());
  for (const auto& bar : bars) {
    closes.push_back({Date(std::chrono::floor<std::chrono::days>(bar.observed_at)), bar.close.value});
  }
  // Stability matters: bars of the same day keep their incoming order, so the loop below keeps the
  // first of them.
  std::stable_sort(closes.begin(), closes.end(),
                   [](const DatedClose& a, const DatedClose& b) { return sys_days(a.date) < sys_days(b.date); });
  for (const auto& c : closes) {
    // Comparing with the last kept close is enough to find repeats only because the closes are
    // sorted by date.
    if (inputs.daily_closes.empty() || inputs.daily_closes.back().date != c.date) inputs.daily_closes.push_back(c);
  }
  const auto* latest = &bars.front();
  for (const auto& bar : bars) {
    // Searches the bars themselves, since the list of daily closes has lost the later bars of a
    // day. With equal times the later entry wins.
    if (bar.observed_at >= latest->observed_at) latest = &bar;
  }
  const Date dated(std::chrono::floor<std::chrono::days>(latest->observed_at));
  inputs.price = PriceInput{kova::timetext::format_date(dated), latest->close.currency, latest->close.value};
  const auto age = (sys_days(today) - sys_days(dated)).count();
  // A bar dated after today gives a negative age, which is set to 0 before the cast; -1 would
  // otherwise become 4294967295. The upper limit is the largest value the field's cast can hold.
  inputs.price_age_days = age < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(age, 4'294'967'295));
}

}  // namespace

std::optional<domain::InstrumentSearchHit> choose_dividend_listing(std::span<const domain::InstrumentSearchHit> hits,
                                                                   std::string_view key) {
  if (hits.empty()) return std::nullopt;
  for (const auto& hit : hits) {
    // An exact symbol match wins whatever its score, so this pass must finish before scores are
    // compared.
    if (kova::text::equals_ignoring_ascii_case(hit.instrument.symbol, key)) return hit;
  }
  const auto* best = &hits.front();
  for (const auto& hit : hits) {
    if (hit.score >= best->score) best = &hit;
  }
  return *best;
}

async::Task<std::expected<domain::CompanyDividends, AppError>> load_dividends(
    std::string ticker, TtlCache<domain::CompanyDividends>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary, std::shared_ptr<const provider::lse::LseClient> lse,
    std::shared_ptr<const provider::yfinance::YahooClient> yahoo,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  // The normalised key serves both this lookup and the insert at the end, so different spellings
  // that normalise alike share one entry.
  if (auto cached = co_await cache.get(*key, DividendsCache::lifetime)) co_return std::move(*cached);

  bool unreachable = false;
  const auto hits = co_await company_statistics::search_listings(primary, secondary, *key, token, &unreachable);
  auto chosen = choose_dividend_listing(hits, *key);
  // No provider could be asked: an outage, not an unknown ticker.
  if (!chosen && unreachable) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  if (!chosen) co_return std::unexpected(AppError(AppErrorKind::InstrumentNotFound));
  if (!yahoo) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // Refers into the chosen listing, which must therefore stay alive and unmoved until the currency
  // is last read below.
  const std::string& listing_currency = chosen->instrument.currency;

  SourceRows rows;
  if (lse) rows = co_await lse_rows(*lse, *key, listing_currency, token);
  // Yahoo is asked when either list is empty. If that request fails while LSE dividends are
  // present, the load goes on with the splits list as it stands.
  if (rows.dividends.empty() || rows.splits.empty()) {
    auto yahoo_token = token.child_token();
    auto actions = co_await provider::yfinance::corporate::fetch_corporate_actions(*yahoo, *key, yahoo_token);
    if (actions) {
      take_yahoo_rows(rows, *actions, listing_currency);
    } else if (rows.dividends.empty()) {
      co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    }
  }

  auto request = company_statistics::five_year_daily_request(*chosen);
  auto history_token = token.child_token();
  const auto history = co_await chart_history::load_history(std::move(request), history_cache, primary, secondary,
                                                            std::move(history_token));

  DividendInputs inputs;
  inputs.generated_at = async::wall_now();
  inputs.as_of_date = Date(std::chrono::floor<std::chrono::days>(inputs.generated_at));
  // The as-of date must be set first, because the age of the price is measured against it. A
  // failed history is passed in unchecked and handled there.
  take_prices(inputs, history, inputs.as_of_date);
  if (auto note = company_statistics::unlisted_symbol_warning(*key, chosen->instrument.symbol,
                                                              chosen->instrument.display_name)) {
    // Placed at the front so that the note about the symbol comes before a price warning already
    // added.
    inputs.warnings.insert(inputs.warnings.begin(), std::move(*note));
  }
  inputs.ticker = *key;
  inputs.name = chosen->instrument.display_name;
  // Must run before the rows are moved out below. The first dividend's currency takes precedence
  // over the listing's.
  inputs.currency = rows.dividends.empty() ? listing_currency : rows.dividends.front().currency;
  // The label describes the dividends alone: it names LSE even when the splits came from Yahoo.
  inputs.source = std::string(rows.lse_dividends ? kLseSource : kYahooSource);
  inputs.dividend_rows = std::move(rows.dividends);
  inputs.splits = std::move(rows.splits);
  auto result = build_dividends(std::move(inputs));
  // The error returns above skip this step, so a failed load is tried afresh next time. A report
  // without a price is a completed one and is stored too.
  co_await cache.insert(*key, result, DividendsCache::capacity);
  co_return result;
}

}  // namespace kova::app::company_dividends
