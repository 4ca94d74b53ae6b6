// The four operations of the market-data provider: probe, search, quote and price history.
#include <array>

#include "kova/async/task.hpp"
#include "kova/provider/lse/bars.hpp"
#include "kova/provider/lse/client.hpp"

namespace kova::provider::lse {

namespace {

constexpr ProviderId kLse = ProviderId::LondonStrategicEdge;

// Decides whether a quote may go on without its minute bar. Cancellation and a refused key end the
// whole quote; other failures only cost it freshness.
bool ignorable_minute_failure(ProviderErrorKind kind) {
  return kind != ProviderErrorKind::Cancelled && kind != ProviderErrorKind::Unauthorized;
}

}  // namespace

std::span<const ProviderCapability> LseClient::capabilities() const noexcept {
  // The returned span owns nothing, so the array has to be static to outlive the call.
  static constexpr std::array<ProviderCapability, 3> kCapabilities{
      ProviderCapability::Search, ProviderCapability::Quote, ProviderCapability::PriceHistory};
  return kCapabilities;
}

async::Task<ProviderResult<void>> LseClient::test_connection(async::CancellationToken token) {
  co_return co_await probe(std::move(token));
}

async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> LseClient::search(
    domain::InstrumentSearchRequest request, async::CancellationToken token) {
  // A blank query or a zero limit is answered with an empty list before the snapshot is loaded.
  if (normalise_query(request.query).empty() || request.limit == 0) {
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  auto snapshot = co_await load_snapshot(std::move(token));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // The snapshot is immutable and shared: the ranking holds no lock.
  co_return search_instruments((*snapshot)->instruments, request);
}

async::Task<ProviderResult<domain::Quote>> LseClient::quote(domain::QuoteRequest request,
                                                            async::CancellationToken token) {
  // An instrument without a category fails here, before either candle request is made.
  auto category = category_for(request.instrument.asset_class, request.provider_dataset);
  if (!category) co_return std::unexpected(category.error());
  // Named queries: GCC 12 mishandles braced temporaries passed by value into a coroutine.
  CandleQuery daily_query{request.provider_symbol, *category, "1d", "desc", 3, {}, {}};
  // The rows are used as newest first: front() is taken as the current bar and, for daily rows,
  // index 1 as the day before.
  CandleQuery minute_query{request.provider_symbol, *category, "1m", "desc", 1, {}, {}};
  auto daily = co_await fetch_candles(*this, std::move(daily_query), token);
  if (!daily) co_return std::unexpected(daily.error());
  // The daily bars are required, so an empty answer means the instrument is unknown. The minute
  // bar is optional.
  if (daily->empty()) co_return std::unexpected(ProviderError{false, kLse, ProviderErrorKind::InstrumentNotFound});
  bool stale = false;
  auto minute = co_await fetch_candles(*this, std::move(minute_query), token);
  if (!minute) {
    if (!ignorable_minute_failure(minute.error().kind)) co_return std::unexpected(minute.error());
    // Only a failed minute request marks the quote stale. A successful but empty one falls back to
    // the daily bar with the flag still false.
    stale = true;
  }
  const bool from_minute = minute && !minute->empty();
  // Price and time come from the same bar, so observed_at belongs to the close that is reported.
  const CandleRow& reference = from_minute ? minute->front() : daily->front();
  auto observed_at = parse_bar_time(reference.timestamp);
  if (!observed_at) co_return std::unexpected(observed_at.error());
  // A copy: the instrument moves into the quote below.
  const std::string currency = request.instrument.currency;
  // With daily closes of 102 and 100 and a minute close of 103, last is 103 and the previous close
  // is 100. When there is a single daily row, its own close is used.
  const CandleRow& previous = daily->size() >= 2 ? (*daily)[1] : daily->front();
  domain::Quote quote;
  quote.instrument = std::move(request.instrument);
  quote.provider = kLse;
  quote.observed_at = *observed_at;
  quote.last = domain::Price{reference.close, currency, domain::PriceKind::Last};
  quote.previous_close = domain::Price{previous.close, currency, domain::PriceKind::PreviousClose};
  // Volume stays the daily figure even when the price comes from the minute bar, which covers one
  // minute only.
  quote.volume = daily->front().volume;
  quote.stale = stale;
  co_return quote;
}

async::Task<ProviderResult<domain::PriceHistory>> LseClient::history(domain::HistoryRequest request,
                                                                     async::CancellationToken token) {
  co_return co_await fetch_price_history(*this, std::move(request), std::move(token));
}

}  // namespace kova::provider::lse
