// Yahoo option chains: the strict reading of the answer, the chain built from it, and the
// options session's ticket, attempts and failure sentences.
#include "kova/provider/yfinance/options.hpp"

#include <cmath>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/option_fields.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::options {

namespace oc = domain::options_chain;
using domain::OptionChain;
using domain::OptionContract;
using domain::OptionContractSide;

const json::Record<YahooContract>& json_record(std::type_identity<YahooContract>) {
  using json::field;
  using json::optional;
  using R = YahooContract;
  static const json::Record<R> record{"YahooContract", {
      field<&R::contract_symbol>("contractSymbol"),
      field<&R::strike>("strike"),
      field<&R::last_price>("lastPrice", optional),
      field<&R::bid>("bid", optional),
      field<&R::ask>("ask", optional),
      field<&R::volume>("volume", optional),
      field<&R::open_interest>("openInterest", optional),
      field<&R::implied_volatility>("impliedVolatility", optional),
  }};
  return record;
}

const json::Record<YahooExpiration>& json_record(std::type_identity<YahooExpiration>) {
  using json::field;
  using R = YahooExpiration;
  static const json::Record<R> record{"YahooExpiration", {
      field<&R::expiration_date>("expirationDate"),
      field<&R::calls>("calls"),
      field<&R::puts>("puts"),
  }};
  return record;
}

const json::Record<YahooQuote>& json_record(std::type_identity<YahooQuote>) {
  using json::field;
  using json::optional;
  using R = YahooQuote;
  static const json::Record<R> record{"YahooQuote", {
      field<&R::regular_market_price>("regularMarketPrice", optional),
      field<&R::trailing_annual_dividend_yield>("trailingAnnualDividendYield", optional),
  }};
  return record;
}

const json::Record<YahooResult>& json_record(std::type_identity<YahooResult>) {
  using json::field;
  using R = YahooResult;
  static const json::Record<R> record{"YahooResult", {
      field<&R::expiration_dates>("expirationDates"),
      field<&R::quote>("quote"),
      field<&R::options>("options"),
  }};
  return record;
}

const json::Record<YahooChain>& json_record(std::type_identity<YahooChain>) {
  using json::field;
  using R = YahooChain;
  static const json::Record<R> record{"YahooChain", {field<&R::result>("result")}};
  return record;
}

const json::Record<YahooEnvelope>& json_record(std::type_identity<YahooEnvelope>) {
  using json::field;
  using R = YahooEnvelope;
  static const json::Record<R> record{"YahooEnvelope", {field<&R::option_chain>("optionChain")}};
  return record;
}

std::optional<YahooEnvelope> read_envelope(std::string_view body) {
  auto read = json::read_text<YahooEnvelope>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

namespace {

std::optional<Decimal> exact(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return Decimal::from_f64(*value);
}

std::optional<Decimal> above_zero(std::optional<double> value) {
  auto d = exact(value);
  if (d && d->is_positive()) return d;
  return std::nullopt;
}

Decimal zero_or_more(std::optional<double> value) {
  auto d = exact(value);
  if (d && !d->is_negative()) return *d;
  return Decimal::zero();
}

}  // namespace

std::optional<OptionContract> yahoo_contract_row(const YahooContract& contract, OptionContractSide side,
                                                 std::uint16_t days) {
  auto strike = exact(contract.strike);
  if (!strike || !strike->is_positive()) return std::nullopt;
  OptionContract row;
  row.side = side;
  row.strike = *strike;
  row.implied_volatility = above_zero(contract.implied_volatility);
  if (row.implied_volatility) row.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
  row.occ_symbol = oc::normalize_contract_symbol(contract.contract_symbol);
  row.last_price = above_zero(contract.last_price);
  row.bid = above_zero(contract.bid);
  row.ask = above_zero(contract.ask);
  row.volume = zero_or_more(contract.volume);
  row.open_interest = zero_or_more(contract.open_interest);
  row.dte = days;
  return row;
}

std::expected<OptionChain, std::string> chain_from_yahoo(std::string_view ticker, const std::vector<YahooResult>& result,
                                                         std::chrono::year_month_day today, timetext::Instant now) {
  if (result.empty()) return std::unexpected(std::string("empty response"));
  const YahooResult& first = result.front();
  if (first.options.empty()) return std::unexpected(std::string("empty chain"));
  const YahooExpiration& expiry = first.options.front();
  const auto date = oc::utc_date_of_unix_seconds(expiry.expiration_date);
  if (!date) return std::unexpected(std::string("invalid expiration"));

  OptionChain chain;
  chain.ticker = std::string(ticker);
  chain.expiration = timetext::format_date(*date);
  chain.expirations = oc::collect_yahoo_expirations(first.expiration_dates);
  chain.dte = oc::days_to_expiry(chain.expiration, today);
  for (const auto& c : expiry.calls)
    if (auto row = yahoo_contract_row(c, OptionContractSide::Call, chain.dte)) chain.calls.push_back(std::move(*row));
  for (const auto& p : expiry.puts)
    if (auto row = yahoo_contract_row(p, OptionContractSide::Put, chain.dte)) chain.puts.push_back(std::move(*row));
  if (chain.calls.empty() && chain.puts.empty()) return std::unexpected(std::string("empty chain"));
  chain.underlying_price = exact(first.quote.regular_market_price);
  if (auto yield = exact(first.quote.trailing_annual_dividend_yield);
      yield && !yield->is_negative() && *yield < Decimal::one()) {
    chain.dividend_yield = yield;
  }
  auto totals = oc::chain_totals(chain.calls, chain.puts);
  if (!totals) return std::unexpected(std::string("totals beyond the decimal range"));
  chain.totals = *totals;
  chain.provider = domain::ProviderId::YFinance;
  chain.requested_at = now;
  chain.warnings.emplace_back("Showing the keyless fallback chain.");
  return chain;
}

// ---- the session ----

std::string_view failure_sentence(YahooOptionsFailure failure) noexcept {
  switch (failure) {
    case YahooOptionsFailure::Cancelled:
      return "Yahoo option request was cancelled.";
    case YahooOptionsFailure::Rejected:
      return "Yahoo rejected its refreshed options session.";
    case YahooOptionsFailure::RateLimited:
      return "Yahoo is rate-limiting option-chain requests.";
    case YahooOptionsFailure::Unavailable:
      return "Yahoo option-chain data is temporarily unavailable.";
    case YahooOptionsFailure::Malformed:
      return "Yahoo returned malformed option-chain data.";
  }
  return "Yahoo option-chain data is temporarily unavailable.";
}

namespace {

// A refusal of the crumb or of the chain is 401 or 403.
const StatusTable& options_statuses() {
  static const StatusTable table = StatusTable(session_statuses()).map(403, {ProviderErrorKind::Unauthorized, true});
  return table;
}

YahooOptionsFailure failure_of(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::Cancelled: return YahooOptionsFailure::Cancelled;
    case ProviderErrorKind::Unauthorized: return YahooOptionsFailure::Rejected;
    case ProviderErrorKind::RateLimited: return YahooOptionsFailure::RateLimited;
    case ProviderErrorKind::MalformedResponse: return YahooOptionsFailure::Malformed;
    default: return YahooOptionsFailure::Unavailable;
  }
}

}  // namespace

namespace {

// A chain body that breaks off or stalls is malformed data, not an outage worth asking again.
RestEndpointOptions options_endpoint_options() {
  RestEndpointOptions o = *yahoo_endpoint_options(options_statuses(), "kova.options");
  o.failures.broken_body_unreadable = true;
  return o;
}

}  // namespace

YahooOptionsSession::YahooOptionsSession(http::Client client, const YahooEndpoints& endpoints)
    : endpoint_(std::move(client), options_endpoint_options()),
      cookie_page_url_(endpoints.cookie_page + "/"),
      crumb_url_(http::join_url(endpoints.query2, "/v1/test/getcrumb")),
      options_base_url_(http::join_url(endpoints.query2, "/v7/finance/options")) {}

std::expected<std::shared_ptr<YahooOptionsSession>, http::Error> YahooOptionsSession::create(
    const YahooEndpoints& endpoints, const clients::ClientEnvironment& env) {
  auto client = clients::build_client(clients::yahoo_options_session(), env);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<YahooOptionsSession>(std::move(*client), endpoints);
}

std::optional<std::string> pick_set_cookie(const http::Response& response) {
  return first_cookie_pair(response, kMaxCookieBytes, true);
}

async::Task<void> clear_yahoo_ticket(std::shared_ptr<YahooOptionsSession> session) {
  auto guard = co_await session->ticket().write();
  guard->reset();
}

async::Task<bool> yahoo_retry_pause(std::size_t attempt, async::CancellationToken token) {
  const auto pause = std::chrono::milliseconds(attempt * 750 + 750);
  auto sleep = async::sleep_for(pause);
  auto slept = co_await token.run_until_cancelled(std::move(sleep));
  co_return slept.has_value();
}

namespace {

// The unix seconds of an expiry date's UTC midnight, or none for a text that is no date.
std::optional<std::int64_t> expiry_seconds(std::string_view expiry) {
  auto date = oc::read_iso_date(expiry);
  if (!date) return std::nullopt;
  return std::chrono::sys_seconds{std::chrono::sys_days{*date}}.time_since_epoch().count();
}

enum class Source : std::uint8_t { Ticket, Request };

}  // namespace

async::Task<std::expected<CookieAndCrumb, YahooOptionsFailure>> renew_yahoo_ticket(
    std::shared_ptr<YahooOptionsSession> session, async::CancellationToken token) {
  SessionFlow flow;
  flow.cookie_page = session->cookie_page_url();
  flow.crumb_url = session->crumb_url();
  flow.max_cookie_bytes = kMaxCookieBytes;
  flow.cookie_needs_equals = true;
  flow.cookie_log_event = "yahoo_cookie_request_failed";
  flow.crumb_log_event = "yahoo_crumb_request_failed";
  flow.log_address = FailureLog::Address::None;  // the records carry the error alone
  auto pair = co_await fetch_session_pair(session->endpoint(), std::move(flow), std::move(token));
  if (!pair) co_return std::unexpected(failure_of(pair.error().kind));
  {
    auto guard = co_await session->ticket().write();
    *guard = YahooSessionTicket{pair->cookie, pair->crumb, pair->fetched_at};
  }
  co_return CookieAndCrumb{std::move(pair->cookie), std::move(pair->crumb)};
}

async::Task<std::expected<YahooEnvelope, std::string>> fetch_yahoo_chain(std::shared_ptr<YahooOptionsSession> session,
                                                                         std::string ticker,
                                                                         std::optional<std::string> expiry,
                                                                         async::CancellationToken token) {
  const auto fail = [](YahooOptionsFailure f) { return std::unexpected(std::string(failure_sentence(f))); };
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    std::optional<CookieAndCrumb> creds;
    {
      auto guard = co_await session->ticket().read();
      if (*guard) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::now() - (*guard)->fetched_at);
        if (age.count() <= 1199) creds = CookieAndCrumb{(*guard)->cookie, (*guard)->crumb};
      }
    }
    Source source = Source::Ticket;
    YahooOptionsFailure failure = YahooOptionsFailure::Unavailable;
    if (!creds) {
      auto renewed = co_await renew_yahoo_ticket(session, token);
      if (renewed) {
        creds = std::move(*renewed);
      } else {
        failure = renewed.error();
      }
    }
    if (creds) {
      source = Source::Request;
      std::optional<std::int64_t> date;
      if (expiry) {
        date = expiry_seconds(*expiry);
        if (!date) co_return fail(YahooOptionsFailure::Malformed);
      }
      auto request = http::Request::get(session->options_base_url() + "/" + ticker)
                         .with_query("formatted", "false")
                         .with_query("crumb", creds->crumb)
                         .with_header("Cookie", creds->cookie);
      if (date) request.query.emplace_back("date", std::to_string(*date));
      RestCall call;
      call.log_event = "yahoo_chain_request_failed";
      call.log_fields = {{"ticker", ticker}};
      auto answer = co_await session->endpoint().send(std::move(request), token, std::move(call));
      if (!answer) {
        failure = failure_of(answer.error().error.kind);
        // A redirect refused for the name or password it carries leads there again however
        // often it is asked.
        if (failure == YahooOptionsFailure::Cancelled || answer.error().userinfo) co_return fail(failure);
      } else {
        auto envelope = read_envelope(answer->body);
        if (!envelope) co_return fail(YahooOptionsFailure::Malformed);
        co_return std::move(*envelope);
      }
    }

    if (source == Source::Ticket) {
      if (failure == YahooOptionsFailure::Cancelled) co_return fail(failure);
      co_await clear_yahoo_ticket(session);
    } else {
      if (failure == YahooOptionsFailure::Rejected || failure == YahooOptionsFailure::RateLimited) {
        co_await clear_yahoo_ticket(session);
      }
      if (failure != YahooOptionsFailure::Rejected && failure != YahooOptionsFailure::RateLimited &&
          failure != YahooOptionsFailure::Unavailable) {
        co_return fail(failure);
      }
    }
    if (attempt == 2) co_return fail(failure);
    if (!co_await yahoo_retry_pause(attempt, token)) co_return fail(YahooOptionsFailure::Cancelled);
  }
  co_return fail(YahooOptionsFailure::Unavailable);
}

}  // namespace kova::provider::yfinance::options
