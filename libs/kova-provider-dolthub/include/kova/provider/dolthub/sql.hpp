// The DoltHub SQL API as the earnings source reads it: the reply envelope, typed columns of
// reply rows, SQL literals from an allow-list, the week's date arithmetic, the two EPS rules,
// and the one request step every query goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/calendars.hpp"
#include "kova/http/client.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::dolthub {

// One element of a reply's "rows", as received.
using SqlRow = kova::json::Value;

constexpr ProviderError dolthub_error(ProviderErrorKind kind, bool retryable) {
  return ProviderError{retryable, ProviderId::DoltHub, kind};
}

// "Success" gives the rows (none when "rows" is missing); anything else MalformedResponse,
// retryable only for "RowLimit".
ProviderResult<std::vector<SqlRow>> read_sql_reply(const kova::json::Value& reply);

// A string as it is, a number as written; anything else absent. Never trimmed.
std::optional<std::string> row_text(const SqlRow& row, std::string_view column);
// The first 10 characters when they are a strict YYYY-MM-DD calendar date.
std::optional<std::string> row_date(const SqlRow& row, std::string_view column);
// A trimmed unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> row_count(const SqlRow& row, std::string_view column);
// A trimmed plain or scientific decimal.
std::optional<kova::Decimal> row_decimal(const SqlRow& row, std::string_view column);

struct WeekRow {
  std::string symbol;  // trimmed, ASCII upper case, never empty
  std::string date;    // YYYY-MM-DD
  domain::EarningsTiming timing = domain::EarningsTiming::Unknown;
  bool operator==(const WeekRow&) const = default;
};
std::optional<WeekRow> parse_week_row(const SqlRow& row);

// The symbol as consensus and filed rows are matched with calendar rows: trimmed, ASCII upper.
std::string normalized_symbol(std::string_view text);

// "'text'" for 1 to 64 characters of A-Z a-z 0-9 . _ - after trimming; nothing else is
// ever quoted, so nothing needs escaping.
std::optional<std::string> sql_text_literal(std::string_view text);
// Every symbol's literal, or absent when any is refused.
std::optional<std::vector<std::string>> sql_literal_list(std::span<const std::string> symbols);
// The literals joined with "," (no blanks), or absent.
std::optional<std::string> sql_in_list(std::span<const std::string> symbols);
// One consensus query per chunk of at most chunk_size symbols; a refused symbol is left out
// of its chunk alone, and a chunk left empty sends nothing.
std::vector<std::string> consensus_queries(std::span<const std::string> symbols, std::size_t chunk_size,
                                           std::string_view quoted_snapshot);

// Exactly YYYY-MM-DD (10 bytes) naming a real date; no trimming.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
std::string format_iso_date(std::chrono::year_month_day date);
// The date moved by days; a result outside years 0000 to 9999 keeps the input.
std::optional<std::string> shift_date(std::string_view date, int days);
// The Monday of the date's week (weeks run Monday to Sunday).
std::optional<std::string> week_monday(std::string_view date);
// "YYYY-MM-DD HH:MM:SS[.f]", the same with "T", or a bare date at midnight; taken as UTC.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_import_time(std::string_view text);

// The filed row of an event: period end from `window_days` before the event up to the day
// before it; the latest period end wins, the later row on a tie.
const SqlRow* find_filed_row(std::span<const SqlRow> rows, std::string_view event_date, int window_days);

struct EpsSurprise {
  std::optional<kova::Decimal> surprise;
  std::optional<kova::Decimal> ratio;  // surprise / |estimate|, 6 places half-even
};
EpsSurprise eps_surprise(const std::optional<kova::Decimal>& actual, const std::optional<kova::Decimal>& estimate);

// Largest reply read: a page of rows is far smaller.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// The layer's settings: the source's status table (400/404 InvalidRequest, 401/403
// Unauthorized, 429 RateLimited, all not retryable; 5xx Unavailable, retryable; any other
// Unavailable, not retryable), Cancelled not retryable, transport failures logged (warn,
// kova.dolthub) with the endpoint's address.
RestEndpointOptions dolthub_endpoint_options();

// Where queries go and the client that sends them.
struct SqlEndpoint {
  std::string url;  // https://<host>/api/v1alpha1/post-no-preference/earnings/master
  RestEndpoint rest;
};

// One SQL text as the "q" parameter of a GET through the endpoint; 2xx bodies go through
// read_sql_reply, a body that is not JSON is MalformedResponse (not retryable).
async::Task<ProviderResult<std::vector<SqlRow>>> run_sql_query(const SqlEndpoint& endpoint, std::string sql,
                                                               async::CancellationToken token);

}  // namespace kova::provider::dolthub
