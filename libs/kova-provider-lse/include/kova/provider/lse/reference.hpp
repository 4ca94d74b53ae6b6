// The vendor's reference tables: insider trades, economic events, dividends and stock
// splits. Readers never fail: a malformed answer or row only shrinks the list.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse {

class LseClient;

using Date = std::chrono::year_month_day;
// A zone-less date and time of second resolution.
using LocalDateTime = std::chrono::local_seconds;

struct InsiderTradeRow {
  Date date;
  std::string transaction_type;
  std::optional<Decimal> securities_transacted;
  std::optional<Decimal> price;
  std::optional<std::string> reporting_name;
  std::optional<std::string> type_of_owner;
  std::optional<Decimal> securities_owned;
};

struct EconomicEventRow {
  std::string id;
  Date date;
  std::optional<LocalDateTime> datetime;
  std::string region_code;
  std::string event;
  std::optional<std::string> period_hint;
  std::optional<std::string> actual;
  std::optional<std::string> consensus;
  std::optional<std::string> previous;
};

struct DividendRow {
  Date effective_date;
  std::optional<Decimal> dividend_amount;
  std::string currency;
  std::optional<Date> declaration_date;
  std::optional<Date> record_date;
  std::optional<Date> payment_date;
  std::optional<std::string> frequency;
};

struct StockSplitRow {
  Date date;
  std::optional<Decimal> split_to;
  std::optional<Decimal> split_from;
};

// GET "/ref/<table>" with "symbol" = the symbol trimmed and upper-cased, which must be 1 to 24
// ASCII letters, digits, "." and "-" (InvalidRequest, not retryable, without a request).
async::Task<ProviderResult<json::Value>> get_reference_rows(const LseClient& client, std::string table,
                                                           std::string symbol, async::CancellationToken token);

// Newest date first (stable).
std::vector<InsiderTradeRow> parse_insider_trades(const json::Value& answer);
// Earliest moment first, then region code, event and id.
std::vector<EconomicEventRow> parse_economic_events(const json::Value& answer);
std::vector<DividendRow> parse_dividends(const json::Value& answer);
std::vector<StockSplitRow> parse_stock_splits(const json::Value& answer);

std::optional<InsiderTradeRow> insider_trade_row(const json::Value& row);
std::optional<EconomicEventRow> economic_event_row(const json::Value& row);
std::optional<DividendRow> dividend_row(const json::Value& row);
std::optional<StockSplitRow> stock_split_row(const json::Value& row);

// A string member whose first 10 characters are "%Y-%m-%d"; the second key is tried when the
// first gives none.
std::optional<Date> row_date(const json::Value& row, std::string_view key, std::string_view second_key = {});
// A number's exact text, or a trimmed non-blank string.
std::optional<std::string> row_text(const json::Value& row, std::string_view key);
// A number's text or a trimmed string read by parse_decimal_text; none when it does not read.
std::optional<Decimal> row_decimal(const json::Value& row, std::string_view key);
// Plain decimal, else scientific when the text holds "e" or "E"; "Invalid decimal: empty"
// for the empty text.
std::expected<Decimal, std::string> parse_decimal_text(std::string_view text);

}  // namespace kova::provider::lse
