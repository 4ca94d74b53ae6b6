// Yahoo's keyless option chains: the answer's records and their reading into one OptionChain,
// and the options session (its own cookie-and-crumb ticket, three attempts, five failure
// sentences).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/http/client.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/provider/yfinance/endpoints.hpp"

namespace kova::provider::yfinance::options {

// ---- the answer ----

struct YahooContract {
  std::string contract_symbol;
  double strike = 0;
  std::optional<double> last_price;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> volume;
  std::optional<double> open_interest;
  std::optional<double> implied_volatility;
};

struct YahooExpiration {
  std::int64_t expiration_date = 0;
  std::vector<YahooContract> calls;
  std::vector<YahooContract> puts;
};

struct YahooQuote {
  std::optional<double> regular_market_price;
  std::optional<double> trailing_annual_dividend_yield;
};

struct YahooResult {
  std::vector<std::int64_t> expiration_dates;
  YahooQuote quote;
  std::vector<YahooExpiration> options;
};

struct YahooChain {
  std::vector<YahooResult> result;
};

struct YahooEnvelope {
  YahooChain option_chain;
};

const json::Record<YahooContract>& json_record(std::type_identity<YahooContract>);
const json::Record<YahooExpiration>& json_record(std::type_identity<YahooExpiration>);
const json::Record<YahooQuote>& json_record(std::type_identity<YahooQuote>);
const json::Record<YahooResult>& json_record(std::type_identity<YahooResult>);
const json::Record<YahooChain>& json_record(std::type_identity<YahooChain>);
const json::Record<YahooEnvelope>& json_record(std::type_identity<YahooEnvelope>);

// The strict reading of an answer body: none when it breaks the records' rules.
std::optional<YahooEnvelope> read_envelope(std::string_view body);

// The chain of the first result's first expiry; "empty response", "empty chain" or
// "invalid expiration" otherwise. `today` (UTC) gives the days to expiry.
std::expected<domain::OptionChain, std::string> chain_from_yahoo(std::string_view ticker,
                                                                 const std::vector<YahooResult>& result,
                                                                 std::chrono::year_month_day today,
                                                                 timetext::Instant now);
// One contract, or none when its strike is not above zero.
std::optional<domain::OptionContract> yahoo_contract_row(const YahooContract& contract,
                                                         domain::OptionContractSide side, std::uint16_t days);

// ---- the options session ----

enum class YahooOptionsFailure : std::uint8_t { Cancelled, Rejected, RateLimited, Unavailable, Malformed };

// "Yahoo option request was cancelled." and the other four sentences.
std::string_view failure_sentence(YahooOptionsFailure failure) noexcept;

struct YahooSessionTicket {
  std::string cookie;
  std::string crumb;
  async::Instant fetched_at{};
};

inline constexpr std::chrono::seconds kTicketLifetime{1200};
inline constexpr std::size_t kMaxCookieBytes = 4096;

// The client (browser agent, 5 s connect, 20 s overall, no cookie store) on the layer (its
// failures logged under kova.options), the three addresses and the ticket behind a read-write
// lock held only to copy or swap it. The ticket is fetched by the provider's one
// cookie-and-crumb flow, with this session's 4,096-byte cookie and 401/403 as a refusal.
class YahooOptionsSession {
 public:
  YahooOptionsSession(http::Client client, const YahooEndpoints& endpoints);
  static std::expected<std::shared_ptr<YahooOptionsSession>, http::Error> create(
      const YahooEndpoints& endpoints, const clients::ClientEnvironment& env = {});

  const http::Client& client() const noexcept { return endpoint_.client(); }
  const RestEndpoint& endpoint() const noexcept { return endpoint_; }
  const std::string& cookie_page_url() const noexcept { return cookie_page_url_; }
  const std::string& crumb_url() const noexcept { return crumb_url_; }
  const std::string& options_base_url() const noexcept { return options_base_url_; }
  async::RwLock<std::optional<YahooSessionTicket>>& ticket() { return ticket_; }

 private:
  RestEndpoint endpoint_;
  std::string cookie_page_url_;
  std::string crumb_url_;
  std::string options_base_url_;
  async::RwLock<std::optional<YahooSessionTicket>> ticket_;
};

struct CookieAndCrumb {
  std::string cookie;
  std::string crumb;
};

// The first Set-Cookie value of visible ASCII and tabs whose part before ";", trimmed, holds
// "=" and is at most 4,096 bytes.
std::optional<std::string> pick_set_cookie(const http::Response& response);
async::Task<std::expected<CookieAndCrumb, YahooOptionsFailure>> renew_yahoo_ticket(
    std::shared_ptr<YahooOptionsSession> session, async::CancellationToken token);
async::Task<void> clear_yahoo_ticket(std::shared_ptr<YahooOptionsSession> session);
// (attempt × 750 + 750) ms raced against the token; false when the token won.
async::Task<bool> yahoo_retry_pause(std::size_t attempt, async::CancellationToken token);

// The decoded answer or one of the five sentences, after at most three attempts.
async::Task<std::expected<YahooEnvelope, std::string>> fetch_yahoo_chain(std::shared_ptr<YahooOptionsSession> session,
                                                                         std::string ticker,
                                                                         std::optional<std::string> expiry,
                                                                         async::CancellationToken token);

}  // namespace kova::provider::yfinance::options
