// Chart requests, bars and quotes.
#include "kova/provider/yfinance/chart.hpp"

#include <chrono>
#include <limits>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/convert.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::chart {

using domain::BarInterval;
using domain::Price;
using domain::PriceBar;
using domain::PriceKind;
using kova::timetext::Instant;

namespace {

// Failures are retryable by default. Callers in this file pass false for an instrument that is not
// found and for an unsupported interval.
ProviderError error(ProviderErrorKind kind, bool retryable = true) { return yahoo_error(kind, retryable); }

// The one path to the chart endpoint, for required requests (request_chart) and for the optional
// one in refine_after_hours. The client and the symbol are only referenced, so both must outlive
// the task.
async::Task<ProviderResult<std::vector<wire::ChartResult>>> request_chart_impl(const YahooClient& client,
                                                                               std::string_view symbol,
                                                                               QueryPairs query,
                                                                               async::CancellationToken token,
                                                                               bool best_effort) {
  // The symbol becomes part of the URL path, so it is converted first; if that fails, nothing is
  // sent.
  auto segment = ticker_path_segment(symbol);
  if (!segment) co_return std::unexpected(segment.error());
  auto request = http::Request::get(http::join_url(client.endpoints.query1, "/v8/finance/chart/" + *segment));
  request.query = std::move(query);
  request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client.http);
  auto answer = co_await send_request(endpoint, std::move(request), token, !best_effort, &chart_statuses());
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = wire::read_chart(answer->body);
  if (!decoded) co_return std::unexpected(error(ProviderErrorKind::MalformedResponse));
  // An empty result list passes as a success here. bars_from_chart is what turns it into
  // InstrumentNotFound.
  co_return std::move(decoded->chart.result);
}

// Rounds down, also before 1970: half a second before the epoch is -1, not 0.
std::int64_t epoch_seconds(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

Price price(kova::Decimal value, std::string_view currency, PriceKind kind = PriceKind::Last) {
  return Price{value, std::string(currency), kind};
}

// Converts a price to the instrument's currency unit: with a factor of 0.01, 250 becomes 2.50. A
// product beyond the decimal's range is none, so the price then counts as missing.
std::optional<kova::Decimal> scaled(std::optional<kova::Decimal> value, kova::Decimal factor) {
  if (!value || factor == kova::Decimal::one()) return value;
  auto product = value->checked_mul(factor);
  if (!product) return std::nullopt;
  return *product;
}

// Best effort: whatever goes wrong here leaves the daily quote as it is.
async::Task<void> refine_after_hours(const YahooClient& client, const domain::QuoteRequest& request,
                                     domain::Quote& quote, async::CancellationToken token) {
  // Asks for one day of five-minute bars with the trading before and after the session, which the
  // daily request leaves out.
  QueryPairs query{{"range", "1d"}, {"interval", "5m"}, {"includePrePost", "true"}};
  auto intraday = co_await request_chart_impl(client, request.provider_symbol, std::move(query), token, true);
  if (!intraday) co_return;
  auto bars = bars_from_chart(*intraday, request.instrument.currency);
  // Only a strictly newer bar may replace the price, and price and time change together so that
  // they describe the same moment. Previous close and volume stay those of the daily quote.
  if (bars && !bars->empty() && bars->back().observed_at > quote.observed_at) {
    quote.last.value = bars->back().close.value;
    quote.observed_at = bars->back().observed_at;
  }
}

}  // namespace

std::optional<Instant> instant_from_epoch(std::int64_t seconds) { return timetext::instant_from_unix(seconds); }

async::Task<ProviderResult<std::vector<wire::ChartResult>>> request_chart(const YahooClient& client,
                                                                          std::string_view symbol, QueryPairs query,
                                                                          async::CancellationToken token) {
  return request_chart_impl(client, symbol, std::move(query), std::move(token), false);
}

// Gives Yahoo's name for the interval and whether bars outside the regular session are requested,
// which is so for the lengths below one day. Four and six hours have no name here, and
// fetch_history reports them as CapabilityUnavailable.
std::optional<std::pair<std::string_view, bool>> interval_query(BarInterval interval) {
  switch (interval) {
    case BarInterval::OneMinute: return std::pair{std::string_view("1m"), true};
    case BarInterval::FiveMinutes: return std::pair{std::string_view("5m"), true};
    case BarInterval::FifteenMinutes: return std::pair{std::string_view("15m"), true};
    case BarInterval::ThirtyMinutes: return std::pair{std::string_view("30m"), true};
    case BarInterval::OneHour: return std::pair{std::string_view("60m"), true};
    case BarInterval::FourHours:
    case BarInterval::SixHours: return std::nullopt;
    case BarInterval::OneDay: return std::pair{std::string_view("1d"), false};
    case BarInterval::OneWeek: return std::pair{std::string_view("1wk"), false};
    case BarInterval::OneMonth: return std::pair{std::string_view("1mo"), false};
  }
  // Reached only by a value that matches none of the cases above.
  return std::nullopt;
}

// Reads the first result and its first quote block. No result at all means the instrument was not
// found, while a result without a quote block is malformed. A result whose rows are all unusable
// is a success with no bars, which quote_from_chart has to allow for.
ProviderResult<std::vector<PriceBar>> bars_from_chart(const std::vector<wire::ChartResult>& results,
                                                      std::string_view currency) {
  if (results.empty()) return std::unexpected(error(ProviderErrorKind::InstrumentNotFound, false));
  const auto& first = results.front();
  if (first.indicators.quote.empty()) return std::unexpected(error(ProviderErrorKind::MalformedResponse));
  // Settled before any row is read, so a currency that price_factor refuses fails the whole
  // answer.
  auto factor = price_factor(first.meta ? first.meta->currency : std::nullopt, currency);
  if (!factor) return std::unexpected(factor.error());
  const auto& block = first.indicators.quote.front();
  const auto at = [](const std::vector<wire::OptNumber>& list, std::size_t i) -> std::optional<kova::Decimal> {
    // A price list may be shorter than the timestamps; an index past its end counts as a missing
    // number.
    return i < list.size() ? decimal_from_number(list[i]) : std::nullopt;
  };
  std::vector<PriceBar> bars;
  bars.reserve(first.timestamp.size());
  // The timestamps set the rows, and a row without a readable time or with one of its four prices
  // missing is skipped. Three timestamps with a null close in the second give two bars, so
  // positions in the returned list need not match those in the answer.
  for (std::size_t i = 0; i < first.timestamp.size(); ++i) {
    const auto observed = instant_from_epoch(first.timestamp[i]);
    if (!observed) continue;
    const auto open = scaled(at(block.open, i), *factor);
    const auto high = scaled(at(block.high, i), *factor);
    const auto low = scaled(at(block.low, i), *factor);
    const auto close = scaled(at(block.close, i), *factor);
    if (!open || !high || !low || !close) continue;
    // The volume is not scaled, because it is no price. A missing volume becomes zero and does not
    // cost the bar.
    bars.push_back(PriceBar{*observed, price(*open, currency), price(*high, currency), price(*low, currency),
                            price(*close, currency), at(block.volume, i).value_or(kova::Decimal::zero())});
  }
  return bars;
}

// Builds the quote from the answer's meta record where it has usable values, and from the daily
// bars where it does not.
ProviderResult<domain::Quote> quote_from_chart(const std::vector<wire::ChartResult>& results,
                                               const domain::Instrument& instrument) {
  auto bars = bars_from_chart(results, instrument.currency);
  if (!bars) return std::unexpected(bars.error());
  // Points into the bar list, which must not be changed while this is in use.
  const PriceBar* last = bars->empty() ? nullptr : &bars->back();
  // front() is valid because bars_from_chart has already refused an empty result list.
  const auto& meta = results.front().meta;
  // bars_from_chart has accepted the answer's currency, so the factor is known to exist.
  const kova::Decimal factor = *price_factor(meta ? meta->currency : std::nullopt, instrument.currency);

  // The reported market price comes first, scaled like the bars. The last close stands in when it
  // is missing or unreadable; that close is already scaled and must not be multiplied again.
  std::optional<kova::Decimal> value = meta ? scaled(decimal_from_number(meta->regular_market_price), factor)
                                            : std::nullopt;
  if (!value && last) value = last->close.value;
  if (!value) {
    // A price that is there but cannot be read (1e400, thirty digits) is an unreadable answer
    // about an instrument that exists.
    if (meta && meta->regular_market_price) return std::unexpected(error(ProviderErrorKind::MalformedResponse));
    return std::unexpected(error(ProviderErrorKind::InstrumentNotFound, false));
  }

  std::optional<Instant> observed;
  // The time follows the same order as the price: the reported one, then that of the last bar.
  // Without either there is no quote.
  if (meta && meta->regular_market_time) observed = instant_from_epoch(*meta->regular_market_time);
  if (!observed && last) observed = last->observed_at;
  if (!observed) return std::unexpected(error(ProviderErrorKind::MalformedResponse));

  std::optional<Price> previous_close;
  if (last) {
    using std::chrono::floor;
    using days = std::chrono::days;
    // Both times are cut to UTC days. With bars up to Friday, a price from Monday takes Friday's
    // close as the previous one, and a price from Friday takes the bar before it.
    if (floor<days>(last->observed_at) != floor<days>(*observed)) {
      // The last daily bar is from an earlier day than the price: its close is the previous one.
      previous_close = price(last->close.value, instrument.currency, PriceKind::PreviousClose);
    } else if (bars->size() >= 2) {
      // The last bar belongs to the price's own day, so the previous close is one bar back. If it
      // is the only bar, the previous close stays unset.
      previous_close = price((*bars)[bars->size() - 2].close.value, instrument.currency, PriceKind::PreviousClose);
    }
  }

  // The last bar's volume, or zero without bars, holds only until the meta record supplies a
  // readable one.
  kova::Decimal volume = last ? last->volume : kova::Decimal::zero();
  if (meta) {
    if (auto reported = decimal_from_number(meta->regular_market_volume)) volume = *reported;
  }

  return domain::Quote{instrument,
                       ProviderId::YFinance,
                       *observed,
                       price(*value, instrument.currency),
                       std::move(previous_close),
                       std::nullopt,
                       std::nullopt,
                       volume,
                       true};
}

// Each level of the trading period may be missing, and then the answer is false, so fetch_quote
// makes no second request. The exact moment of the end still counts as inside the session.
bool regular_session_ended(const std::optional<wire::Meta>& meta, Instant now) {
  if (!meta || !meta->current_trading_period || !meta->current_trading_period->regular ||
      !meta->current_trading_period->regular->end) {
    return false;
  }
  const auto end = instant_from_epoch(*meta->current_trading_period->regular->end);
  return end && now > *end;
}

async::Task<ProviderResult<domain::PriceHistory>> fetch_history(const YahooClient& client,
                                                                domain::HistoryRequest request,
                                                                async::CancellationToken token) {
  // The interval is checked before the token: an unsupported length fails the same either way.
  const auto interval = interval_query(request.interval);
  if (!interval) co_return std::unexpected(error(ProviderErrorKind::CapabilityUnavailable, false));
  if (token.is_cancelled()) co_return std::unexpected(error(ProviderErrorKind::Cancelled));
  // Both ends are sent as whole epoch seconds, rounded down.
  QueryPairs query{{"period1", std::to_string(epoch_seconds(request.start))},
                   {"period2", std::to_string(epoch_seconds(request.end))},
                   {"interval", std::string(interval->first)},
                   {"includePrePost", interval->second ? "true" : "false"},
                   {"events", ""}};
  auto results = co_await request_chart(client, request.provider_symbol, std::move(query), token);
  if (!results) co_return std::unexpected(results.error());
  auto bars = bars_from_chart(*results, request.instrument.currency);
  if (!bars) co_return std::unexpected(bars.error());
  // The instrument can be moved out only here, because its currency was still needed to read the
  // bars.
  co_return domain::PriceHistory{std::move(request.instrument), ProviderId::YFinance, request.interval,
                                 std::move(*bars)};
}

// Makes one required request for daily bars and, once the regular session is over, one optional
// request for a later price. Only the first can make the call fail.
async::Task<ProviderResult<domain::Quote>> fetch_quote(const YahooClient& client, domain::QuoteRequest request,
                                                       async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(error(ProviderErrorKind::Cancelled));
  // Five days of daily bars let quote_from_chart find an earlier close; a single day could hold
  // only the current bar.
  QueryPairs daily_query{{"range", "5d"}, {"interval", "1d"}, {"includePrePost", "false"}};
  auto daily = co_await request_chart(client, request.provider_symbol, std::move(daily_query), token);
  if (!daily) co_return std::unexpected(daily.error());
  auto quote = quote_from_chart(*daily, request.instrument);
  if (!quote) co_return std::unexpected(quote.error());

  // A reference into the daily answer, which therefore has to stay alive and unmoved. The list is
  // not empty, since quote_from_chart succeeded on it.
  const auto& meta = daily->front().meta;
  const bool extended = meta && meta->has_pre_post_market_data.value_or(false) &&
                        regular_session_ended(meta, async::wall_now());
  // From here on a cancelled token is no error: the daily quote is complete and is returned as it
  // is.
  if (!extended || token.is_cancelled()) co_return std::move(*quote);

  // The quote is changed in place through a reference, so this must be awaited before the quote is
  // moved out.
  co_await refine_after_hours(client, request, *quote, token);
  co_return std::move(*quote);
}

}  // namespace kova::provider::yfinance::chart
