// Market movers from the predefined screeners.
#include "kova/provider/yfinance/movers.hpp"

#include <array>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/convert.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/utf8.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

using domain::AssetClass;
using domain::MarketMover;

namespace {

// Fetches three screener lists side by side and returns them as one snapshot, or a single error.
// fetch_market_movers runs fetch_predefined_screener once per list; the decoded answer goes
// through movers_from_screener, and screener_row_to_mover turns each row into a mover or drops it.
// Bad rows are lost quietly, while a failed list fails the whole snapshot. The small helpers
// reduce unusable figures and texts to none, so optional fields stay empty instead of holding
// doubtful values.
std::optional<kova::Decimal> positive_figure(std::optional<kova::Decimal> value) {
  if (value && value->is_positive()) return value;
  return std::nullopt;
}

// Drops the error kind, so an overflow or a failed division leaves the optional field empty and
// the row survives.
std::optional<kova::Decimal> checked(std::expected<kova::Decimal, kova::DecimalError> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Trimmed and cut to `chars` characters; none when empty or holding a control character.
std::optional<std::string> clean_row_text(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return std::nullopt;
  // Trimming comes before the cut, so leading spaces do not use up the limit. The control
  // character test then sees just the part that is kept.
  std::string kept = kova::text::take_chars(trim_space(*text), chars);
  if (kept.empty() || has_control_character(kept)) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<std::string> clean_exchange_text(const std::optional<std::string>& text) {
  return clean_row_text(text, 80);
}

// A row needs a valid symbol, a type of EQUITY or ETF, a positive price and an instrument id that
// parses; otherwise it gives none. Everything else is optional or has a default.
std::optional<MarketMover> screener_row_to_mover(const wire::ScreenerRow& row) {
  if (!row.symbol) return std::nullopt;
  auto symbol = normalize_provider_symbol(*row.symbol);
  if (!symbol) return std::nullopt;
  // A missing type becomes an empty string, which matches neither branch below and drops the row.
  const std::string type = trim_upper(row.quote_type.value_or(""));
  AssetClass asset_class;
  std::string_view word;
  if (type == "EQUITY") {
    asset_class = AssetClass::Equity;
    word = "equity";
  } else if (type == "ETF") {
    asset_class = AssetClass::Etf;
    word = "etf";
  } else {
    return std::nullopt;
  }
  const auto last = positive_figure(decimal_from_number(row.regular_market_price));
  if (!last) return std::nullopt;

  MarketMover mover;
  mover.last_price = *last;
  mover.previous_close = positive_figure(decimal_from_number(row.regular_market_previous_close));
  // Not passed through positive_figure, since a loss or an unchanged price is a valid change.
  mover.change_amount = decimal_from_number(row.regular_market_change);
  // Filled in when the answer has no change: a price of 110 after a close of 100 gives 10, and the
  // percentage below gives 10 / 100 * 100 = 10.
  if (!mover.change_amount && mover.previous_close) mover.change_amount = checked(last->checked_sub(*mover.previous_close));
  mover.change_percent = decimal_from_number(row.regular_market_change_percent);
  if (!mover.change_percent && mover.previous_close) {
    // Always from the two prices, even when the change amount came from the answer.
    auto diff = last->checked_sub(*mover.previous_close);
    if (diff) {
      if (auto ratio = diff->checked_div(*mover.previous_close)) {
        mover.change_percent = checked(ratio->checked_mul(kova::Decimal(100)));
      }
    }
  }
  // Zero is accepted, unlike for the averages: a row with no trades keeps volume 0 and gets a
  // dollar volume of 0.
  if (auto volume = decimal_from_number(row.regular_market_volume); volume && !volume->is_negative()) {
    mover.volume = volume;
  }
  // The ten-day average is preferred; the three-month one steps in when it is missing or not
  // positive.
  mover.average_volume = positive_figure(decimal_from_number(row.average_daily_volume_10_day));
  if (!mover.average_volume)
    mover.average_volume = positive_figure(decimal_from_number(row.average_daily_volume_3_month));
  mover.market_cap = positive_figure(decimal_from_number(row.market_cap));
  if (mover.volume) mover.dollar_volume = checked(last->checked_mul(*mover.volume));
  if (mover.volume && mover.average_volume) {
    // The divisor is known to be positive here. A volume of 3,000,000 against an average of
    // 1,500,000 gives 2.
    mover.relative_volume = checked(mover.volume->checked_div(*mover.average_volume));
  }

  const auto code = clean_exchange_text(row.exchange);
  const auto name = clean_exchange_text(row.full_exchange_name);
  // The full name is preferred for display, while the instrument id below is built from the code
  // as well. "GLOBAL" stands in when the row has neither.
  mover.exchange = name ? name : code;
  const std::string exchange_code = (code || mover.exchange) ? normalize_exchange(code, mover.exchange) : "GLOBAL";

  // Stays "USD" when the currency is missing or does not parse, so a bad code does not drop the
  // row.
  std::string currency = "USD";
  if (row.currency) {
    if (auto parsed = domain::parse_currency_code(*row.currency)) currency = std::move(*parsed);
  }

  // The first name that survives cleaning wins, in the order short, long, display; otherwise the
  // symbol itself is shown.
  std::string display = *symbol;
  for (const auto* candidate : {&row.short_name, &row.long_name, &row.display_name}) {
    if (auto cleaned = clean_row_text(*candidate, 200)) {
      display = std::move(*cleaned);
      break;
    }
  }

  // Joins class, exchange and symbol, as in "equity:GLOBAL:AAPL" for a row without an exchange.
  auto id = domain::parse_instrument_id(std::string(word) + ":" + exchange_code + ":" + *symbol);
  if (!id) return std::nullopt;
  mover.instrument = domain::Instrument{std::move(*id), *symbol,         std::move(display), asset_class,
                                        std::move(currency), mover.exchange, kova::Decimal::one()};
  // Must remain the last use of symbol, since the id and the instrument above copy from it.
  mover.provider_symbol = std::move(*symbol);
  return mover;
}

// Reads the first result alone. No result at all is malformed, but a result whose rows are all
// dropped is a valid empty list; fetch_market_movers judges that case.
ProviderResult<std::vector<MarketMover>> movers_from_screener(const std::vector<wire::ScreenerResult>& results) {
  if (results.empty()) return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  std::vector<MarketMover> movers;
  movers.reserve(results.front().quotes.size());
  for (const auto& row : results.front().quotes) {
    if (auto mover = screener_row_to_mover(row)) movers.push_back(std::move(*mover));
  }
  return movers;
}

// The client is held by reference across suspensions, so it must outlive the returned task.
async::Task<ProviderResult<std::vector<MarketMover>>> fetch_predefined_screener(const YahooClient& client,
                                                                                std::string screener_id,
                                                                                async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  auto request =
      http::Request::get(http::join_url(client.endpoints.query1, "/v1/finance/screener/predefined/saved"));
  // Asks for one page of up to 250 rows from the start; no further page is requested.
  request.query = {{"formatted", "false"}, {"scrIds", std::move(screener_id)}, {"count", "250"}, {"start", "0"}};
  request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client.http);
  auto answer = co_await send_request(endpoint, std::move(request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = wire::read_screener(answer->body);
  if (!decoded) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return movers_from_screener(decoded->finance.result);
}

async::Task<ProviderResult<domain::MarketMoversSnapshot>> fetch_market_movers(const YahooClient& client,
                                                                              async::CancellationToken token) {
  namespace asio = boost::asio;
  static constexpr std::array<std::string_view, 3> kScreeners = {"day_gainers", "day_losers", "most_actives"};
  // One child token for the three: the first failure cancels the other two.
  const async::CancellationToken group = token.child_token();
  // Each task writes its own slot, so the lists need no lock. A slot stays empty if its task
  // throws.
  std::array<std::optional<ProviderResult<std::vector<MarketMover>>>, 3> lists;
  std::atomic<int> first_failure{-1};
  // Captures by reference, which holds because the lambda and the locals live in this coroutine's
  // frame and the group below waits for all three tasks.
  const auto fetch_one = [&](std::size_t i) -> async::Task<void> {
    auto list = co_await fetch_predefined_screener(client, std::string(kScreeners[i]), group);
    if (!list) {
      int none = -1;
      if (first_failure.compare_exchange_strong(none, static_cast<int>(i))) group.cancel();
    }
    // Failures are stored too, since the error returned later is read from this slot.
    lists[i] = std::move(list);
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1, e2] = co_await asio::experimental::make_parallel_group(
                                 asio::co_spawn(ex, fetch_one(0), asio::deferred),
                                 asio::co_spawn(ex, fetch_one(1), asio::deferred),
                                 asio::co_spawn(ex, fetch_one(2), asio::deferred))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Exceptions are rethrown before the lists are read, because a task that threw has left its slot
  // empty.
  for (const auto& e : {e0, e1, e2}) {
    if (e) std::rethrow_exception(e);
  }
  // Reports the failure that came first. If list 1 fails and the cancellation then ends lists 0
  // and 2, the caller still gets the error of list 1.
  if (const int failed = first_failure.load(); failed >= 0) co_return std::unexpected(lists[failed]->error());
  domain::MarketMoversSnapshot snapshot;
  snapshot.gainers = std::move(*lists[0].value());
  snapshot.losers = std::move(*lists[1].value());
  snapshot.most_active = std::move(*lists[2].value());
  // One or two empty lists are accepted; three together are treated as an unusable answer.
  if (snapshot.gainers.empty() && snapshot.losers.empty() && snapshot.most_active.empty()) {
    co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  }
  snapshot.generated_at = async::wall_now();
  snapshot.provider = ProviderId::YFinance;
  co_return snapshot;
}

}  // namespace kova::provider::yfinance
