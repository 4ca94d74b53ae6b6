// Alpaca's paper trading REST: the records its answers are read into (Alpaca's own keys, every
// figure kept as the text sent), their mapping onto the shared broker records, the credential
// fingerprint, the endpoint that carries the key pair to the trading origin only, and the paper
// account read (account, then positions).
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
#include "kova/domain/broker.hpp"
#include "kova/json/error.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::alpaca::trading {

// --- Answer records: every field optional, null as absent, unknown keys skipped; a key given
// twice, another JSON type or trailing data fails the whole read ---

struct RawAccount {
  std::optional<std::string> account_number;
  std::optional<std::string> status;
  std::optional<std::string> currency;
  std::optional<std::string> cash;
  std::optional<std::string> equity;
  std::optional<std::string> last_equity;
  std::optional<std::string> portfolio_value;
  std::optional<std::string> buying_power;
  std::optional<std::string> long_market_value;
  std::optional<std::string> short_market_value;
  std::optional<bool> pattern_day_trader;
  std::optional<bool> trading_blocked;
  std::optional<std::uint32_t> daytrade_count;
  bool operator==(const RawAccount&) const = default;
};

struct RawPosition {
  std::optional<std::string> symbol;
  std::optional<std::string> asset_class;
  std::optional<std::string> side;
  std::optional<std::string> qty;
  std::optional<std::string> avg_entry_price;
  std::optional<std::string> current_price;
  std::optional<std::string> lastday_price;
  std::optional<std::string> market_value;
  bool operator==(const RawPosition&) const = default;
};

struct RawOrder {
  std::optional<std::string> id;
  std::optional<std::string> client_order_id;
  std::optional<std::string> symbol;
  std::optional<std::string> asset_class;
  std::optional<std::string> qty;
  std::optional<std::string> filled_qty;
  std::optional<std::string> filled_avg_price;
  std::optional<std::string> side;
  std::optional<std::string> type;
  std::optional<std::string> time_in_force;
  std::optional<std::string> status;
  std::optional<std::string> limit_price;
  std::optional<std::string> stop_price;
  std::optional<std::string> submitted_at;
  std::optional<std::string> filled_at;
  std::optional<std::string> canceled_at;
  std::optional<std::string> created_at;
  bool operator==(const RawOrder&) const = default;
};

const json::Record<RawAccount>& json_record(std::type_identity<RawAccount>);
const json::Record<RawPosition>& json_record(std::type_identity<RawPosition>);
const json::Record<RawOrder>& json_record(std::type_identity<RawOrder>);

std::expected<RawAccount, json::Error> read_account(std::string_view body);
std::expected<std::vector<RawPosition>, json::Error> read_positions(std::string_view body);
std::expected<RawOrder, json::Error> read_order(std::string_view body);
std::expected<std::vector<RawOrder>, json::Error> read_orders(std::string_view body);

inline constexpr std::string_view kUnreadableCurrency = "Alpaca reported a currency this cannot read.";

// The account figures: a missing or unreadable figure falls back (0, the equity for the
// portfolio value); lastEquity, longMarketValue and shortMarketValue stay absent when Alpaca
// leaves them out or sends what cannot be read. An unreadable currency fails.
std::expected<domain::BrokerAccount, std::string> map_account(const RawAccount& raw);
// None for a position without a symbol or a non-zero readable quantity.
std::optional<domain::BrokerPosition> map_position(const RawPosition& raw, std::string_view currency);
// None for an order without an id or a symbol; the side alone signs the quantities.
std::optional<domain::BrokerOrder> map_order(const RawOrder& raw, std::chrono::year_month_day today);

// --- Credentials and clients ---

// SipHash-1-3 (keys zero) of the key id, 0xFF, the secret, 0xFF, as stored (before trimming).
std::uint64_t fingerprint(std::string_view key_id, std::string_view secret);

struct AlpacaPaperError {
  enum class Kind : std::uint8_t { CredentialsRejected, Failed };
  Kind kind = Kind::Failed;
  std::string sentence;  // Failed only
  bool operator==(const AlpacaPaperError&) const = default;
};

struct AlpacaOrderError {
  enum class Kind : std::uint8_t { CredentialsRejected, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string sentence;  // Refused and Failed
  std::uint16_t status = 0;  // Refused: the status answered
  bool operator==(const AlpacaOrderError&) const = default;
};

inline constexpr std::string_view kNoConnection = "Could not open a connection to Alpaca.";

struct TradingClientOptions {
  std::string base_url;  // the paper trading REST host, no trailing "/"
  std::chrono::milliseconds timeout{12'000};  // the whole request, body included
  std::string log_target = "kova.portfolio";   // where transport failures are logged
};

// The endpoint whose requests carry the trimmed key pair as secret headers bound to the trading
// host, "kova-zirurur/0.1", 5 s to connect. A control byte in either text (tab aside) refuses
// the pair; a client that cannot be built fails with kNoConnection.
enum class BuildFailure : std::uint8_t { CredentialsRejected, Failed };
std::expected<RestEndpoint, BuildFailure> build_trading_endpoint(std::string_view key_id, std::string_view secret,
                                                                 const TradingClientOptions& options);
// The order client's limit on one request, from its call to its whole answer.
inline constexpr std::chrono::seconds kOrderRequestLimit{15};

// The account client (12 s, failures logged under kova.portfolio) and the order client
// (kOrderRequestLimit, under kova.orders).
std::expected<RestEndpoint, AlpacaPaperError> build_account_client(std::string_view key_id, std::string_view secret,
                                                                   std::string base_url);
std::expected<RestEndpoint, AlpacaOrderError> build_order_client(std::string_view key_id, std::string_view secret,
                                                                 std::string base_url);

// --- The paper account read ---

inline constexpr std::size_t kMaxPositions = 200;
inline constexpr std::string_view kCancelled = "The account read was cancelled.";
inline constexpr std::string_view kTimedOut = "Alpaca did not answer in time.";
inline constexpr std::string_view kUnreachable = "Alpaca could not be reached.";
inline constexpr std::string_view kUnreadable = "Alpaca's answer could not be read.";
inline constexpr std::string_view kRedirectedElsewhere =
    "Alpaca answered with a redirect to another address. Kova sends the paper keys only to Alpaca, so no account "
    "is shown from it.";

// GET /v2/account, then GET /v2/positions, one after the other, each raced against the token
// (a redirect to another address is not followed and fails with kRedirectedElsewhere):
// the account, the 200 positions of the largest market value (ties by symbol), the count Alpaca
// reported, observed at `now`, mode paper. A failed send is logged (warn, kova.portfolio,
// "broker_request_failed path= error=").
async::Task<std::expected<domain::BrokerAccountSnapshot, AlpacaPaperError>> read_paper_account(
    const RestEndpoint& client, async::CancellationToken token, std::chrono::sys_time<std::chrono::nanoseconds> now);

}  // namespace kova::provider::alpaca::trading
