// The trading endpoints and the paper account read.
#include <algorithm>
#include <chrono>
#include <limits>

#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::alpaca::trading {

namespace {

// A generous cap: an account and 200 positions are far below it.
constexpr std::size_t kBodyCap = 8u * 1024 * 1024;

constexpr std::size_t kKeptConnections = 2;
constexpr std::chrono::seconds kIdleReuse{50};
// Requests to the host in flight at once, over every trading client of the process (as a
// browser keeps six to a host); the rest wait their turn.
constexpr std::size_t kInFlight = 6;

bool has_control_byte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != 9) || b == 127) return true;
  }
  return false;
}

AlpacaPaperError paper_failed(std::string_view sentence) {
  return AlpacaPaperError{AlpacaPaperError::Kind::Failed, std::string(sentence)};
}

}  // namespace

std::expected<RestEndpoint, BuildFailure> build_trading_endpoint(std::string_view key_id, std::string_view secret,
                                                                 const TradingClientOptions& options) {
  std::string id(text::trim(key_id));
  std::string key(text::trim(secret));
  if (has_control_byte(id) || has_control_byte(key)) {
    http::wipe(id);
    http::wipe(key);
    return std::unexpected(BuildFailure::CredentialsRejected);
  }
  clients::ClientProfile profile{std::string(clients::kServiceAgent), std::chrono::seconds(5), options.timeout,
                                 {}, {}, false};
  // Orders go out on a kept-alive connection rather than after a handshake of their own: two are
  // kept for the host by all its clients together (an order beside a list read), each closed once
  // it has been idle 50 s, short of the 60 s after which load balancers commonly close an idle
  // connection (or a second before the keep-alive the host announces, when shorter).
  auto built = clients::builder(profile)
                   .base_url(options.base_url)
                   .max_idle_connections(kKeptConnections)
                   .max_idle_age(kIdleReuse)
                   .max_host_transfers(kInFlight)
                   .build();
  if (!built) {
    http::wipe(id);
    http::wipe(key);
    return std::unexpected(BuildFailure::Failed);
  }
  RestEndpointOptions o;
  o.provider = ProviderId::Alpaca;
  o.body_cap = kBodyCap;
  o.secret_headers.add("APCA-API-KEY-ID", std::move(id));
  o.secret_headers.add("APCA-API-SECRET-KEY", std::move(key));
  o.secret_origin = options.base_url;
  o.log.target = options.log_target;
  o.log.event = "broker_request_failed";
  return RestEndpoint(std::move(*built), std::move(o));
}

std::expected<RestEndpoint, AlpacaPaperError> build_account_client(std::string_view key_id, std::string_view secret,
                                                                   std::string base_url) {
  auto built = build_trading_endpoint(key_id, secret, TradingClientOptions{std::move(base_url), std::chrono::seconds(12)});
  if (built) return std::move(*built);
  if (built.error() == BuildFailure::CredentialsRejected) return std::unexpected(AlpacaPaperError{});
  return std::unexpected(paper_failed(kNoConnection));
}

std::expected<RestEndpoint, AlpacaOrderError> build_order_client(std::string_view key_id, std::string_view secret,
                                                                 std::string base_url) {
  auto built = build_trading_endpoint(key_id, secret,
                                     TradingClientOptions{std::move(base_url), kOrderRequestLimit, "kova.orders"});
  if (built) return std::move(*built);
  if (built.error() == BuildFailure::CredentialsRejected) {
    return std::unexpected(AlpacaOrderError{AlpacaOrderError::Kind::CredentialsRejected, {}});
  }
  return std::unexpected(AlpacaOrderError{AlpacaOrderError::Kind::Failed, std::string(kNoConnection)});
}

namespace {

AlpacaPaperError read_failure(const RestError& e) {
  // The keys stay with the trading host: whatever the other address would answer is not the account.
  if (e.redirected()) return paper_failed(kRedirectedElsewhere);
  switch (e.failure) {
    case RestFailure::Cancelled:
      return paper_failed(kCancelled);
    case RestFailure::Transport:
      return paper_failed(e.cause == http::ErrorKind::TimedOut ? kTimedOut : kUnreachable);
    case RestFailure::Status:
      if (e.status == 401 || e.status == 403) return AlpacaPaperError{AlpacaPaperError::Kind::CredentialsRejected, {}};
      return paper_failed("Alpaca answered " + std::to_string(e.status) + " to the account read.");
    case RestFailure::TooLarge:
    case RestFailure::Unreadable:
      break;
  }
  return paper_failed(kUnreadable);
}

async::Task<std::expected<std::string, AlpacaPaperError>> get_body(const RestEndpoint& client, std::string path,
                                                                  async::CancellationToken token) {
  RestCall call;
  call.log_fields = {{"path", path}};
  auto sending = client.send(http::Request::get(path), std::move(token), std::move(call));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(read_failure(sent.error()));
  co_return std::move(sent->body);
}

}  // namespace

async::Task<std::expected<domain::BrokerAccountSnapshot, AlpacaPaperError>> read_paper_account(
    const RestEndpoint& client, async::CancellationToken token, std::chrono::sys_time<std::chrono::nanoseconds> now) {
  auto account_body = co_await get_body(client, "/v2/account", token);
  if (!account_body) co_return std::unexpected(std::move(account_body.error()));
  auto raw_account = read_account(*account_body);
  if (!raw_account) co_return std::unexpected(paper_failed(kUnreadable));
  auto positions_body = co_await get_body(client, "/v2/positions", token);
  if (!positions_body) co_return std::unexpected(std::move(positions_body.error()));
  auto raw_positions = read_positions(*positions_body);
  if (!raw_positions) co_return std::unexpected(paper_failed(kUnreadable));

  auto account = map_account(*raw_account);
  if (!account) co_return std::unexpected(paper_failed(account.error()));
  domain::BrokerAccountSnapshot snapshot;
  snapshot.account = std::move(*account);
  for (const auto& raw : *raw_positions) {
    if (auto p = map_position(raw, snapshot.account.currency)) snapshot.positions.push_back(std::move(*p));
  }
  std::stable_sort(snapshot.positions.begin(), snapshot.positions.end(),
                   [](const domain::BrokerPosition& a, const domain::BrokerPosition& b) {
                     const Decimal ma = a.market_value.value_or(Decimal::zero()).abs();
                     const Decimal mb = b.market_value.value_or(Decimal::zero()).abs();
                     if (ma != mb) return ma > mb;
                     return a.symbol < b.symbol;
                   });
  if (snapshot.positions.size() > kMaxPositions) snapshot.positions.resize(kMaxPositions);
  snapshot.reported_positions = static_cast<std::uint32_t>(
      std::min<std::size_t>(raw_positions->size(), std::numeric_limits<std::uint32_t>::max()));
  snapshot.observed_at = now;
  snapshot.mode = domain::BrokerMode::Paper;
  co_return snapshot;
}

}  // namespace kova::provider::alpaca::trading
