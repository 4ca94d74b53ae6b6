// Reading DoltHub SQL replies, forming literals and dates, the EPS rules, and the request step.
#include "kova/provider/dolthub/sql.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "kova/async/task.hpp"
#include "kova/domain/earnings_calendar.hpp"
#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::dolthub {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Compares against the ASCII range rather than calling std::isdigit, so the result does not depend
// on the locale and bytes above 127 are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD by its shape only.
bool iso_date_shape(std::string_view t) {
  // The length test must come first, since the indexing of t[4] and t[7] and the loop below rely
  // on ten characters being there.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Expects digits and nothing else, which callers check first. The slices passed in this file have
// at most four digits, so the int cannot overflow.
int digits_value(std::string_view t) {
  int v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  return v;
}

// The characters a SQL literal may contain. The single quote, the backslash and the space are not
// among them, which lets sql_text_literal wrap text without any escaping.
bool literal_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '-';
}

// Moves a date through sys_days, so month ends and leap years come out right: 2024-04-29 moved by
// -100 gives 2024-01-20. Text that is not a date gives nullopt. A move that leaves the years 0 to
// 9999 gives back the date unmoved, so a result keeps the ten-character form that the string
// comparisons in find_filed_row need.
std::optional<std::string> shifted(std::string_view date, int by) {
  const auto day = parse_iso_date(date);
  if (!day) return std::nullopt;
  const year_month_day moved{sys_days{*day} + days{by}};
  if (!moved.ok() || int(moved.year()) < 0 || int(moved.year()) > 9999) return format_iso_date(*day);
  return format_iso_date(moved);
}

}  // namespace

// Turns a parsed reply into its rows. The boolean passed to dolthub_error is the retry flag: of
// the failures here, the RowLimit status is the one marked as worth repeating.
ProviderResult<std::vector<SqlRow>> read_sql_reply(const kova::json::Value& reply) {
  const auto malformed = std::unexpected(dolthub_error(ProviderErrorKind::MalformedResponse, false));
  if (!reply.is_object()) return malformed;
  const auto* status = reply.find("query_execution_status");
  if (!status || !status->is_string()) return malformed;
  if (status->as_string() == "RowLimit") {
    return std::unexpected(dolthub_error(ProviderErrorKind::MalformedResponse, true));
  }
  if (status->as_string() != "Success") return malformed;
  const auto* rows = reply.find("rows");
  // A successful reply without a "rows" key counts as zero rows, while a "rows" that is present
  // but not an array, null included, is malformed.
  if (!rows) return std::vector<SqlRow>{};
  if (!rows->is_array()) return malformed;
  return std::vector<SqlRow>(rows->as_array().begin(), rows->as_array().end());
}

// Reads a cell as text whether the reply carries it as a string or as a number, so the readers
// below treat 12 and "12" alike. A missing column, null, a boolean or a nested value gives
// nullopt.
std::optional<std::string> row_text(const SqlRow& row, std::string_view column) {
  if (!row.is_object()) return std::nullopt;
  const auto* value = row.find(column);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->as_string();
  if (value->is_number()) return value->number_text();
  return std::nullopt;
}

std::optional<std::string> row_date(const SqlRow& row, std::string_view column) {
  const auto text = row_text(row, column);
  if (!text) return std::nullopt;
  // Keeps the date part of a timestamp: "2024-04-30T00:00:00Z" becomes "2024-04-30". The text
  // after the tenth character is not checked.
  std::string head = kova::text::take_chars(*text, 10);
  if (!parse_iso_date(head)) return std::nullopt;
  return head;
}

std::optional<std::uint32_t> row_count(const SqlRow& row, std::string_view column) {
  const auto text = row_text(row, column);
  if (!text) return std::nullopt;
  std::string_view t = kova::text::trim(*text);
  // std::from_chars does not accept a plus sign, so one is removed here. A second one fails the
  // digit test below, as do "-1" and "12.0".
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The digit test has already passed, so what remains to catch is a value too large for 32 bits,
  // such as 4294967296.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<kova::Decimal> row_decimal(const SqlRow& row, std::string_view column) {
  const auto text = row_text(row, column);
  if (!text) return std::nullopt;
  auto value = domain::parse_decimal(kova::text::trim(*text));
  if (!value) return std::nullopt;
  return *value;
}

// The form in which symbols are compared: "msft " and "MSFT" both become "MSFT".
std::string normalized_symbol(std::string_view text) { return kova::text::to_ascii_upper(kova::text::trim(text)); }

// A row without a usable symbol or date is dropped by returning nullopt. A missing or null "when"
// does not drop it; the timing parser then receives empty text.
std::optional<WeekRow> parse_week_row(const SqlRow& row) {
  const auto symbol_text = row_text(row, "act_symbol");
  if (!symbol_text) return std::nullopt;
  std::string symbol = normalized_symbol(*symbol_text);
  if (symbol.empty()) return std::nullopt;
  auto date = row_date(row, "date");
  if (!date) return std::nullopt;
  const auto when = row_text(row, "when");
  return WeekRow{std::move(symbol), std::move(*date), domain::parse_earnings_timing(when ? *when : "")};
}

// Trims and quotes text for use in a query, or refuses it. Blank text, more than 64 characters
// after trimming, or one character outside literal_char gives nullopt, so "BRK/B" is refused while
// "BRK.B" becomes 'BRK.B' with its quotes. The letter case is left as it is.
std::optional<std::string> sql_text_literal(std::string_view text) {
  const std::string_view t = kova::text::trim(text);
  if (t.empty() || t.size() > 64 || !std::all_of(t.begin(), t.end(), literal_char)) return std::nullopt;
  return "'" + std::string(t) + "'";
}

// All or nothing: one symbol that cannot be quoted fails the whole list. Callers that would rather
// lose a symbol than the list must filter first, as consensus_queries does.
std::optional<std::vector<std::string>> sql_literal_list(std::span<const std::string> symbols) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    auto literal = sql_text_literal(s);
    if (!literal) return std::nullopt;
    out.push_back(std::move(*literal));
  }
  return out;
}

// An empty span gives an empty string, not nullopt, and an IN () built from that is not valid SQL,
// so callers must check for emptiness themselves.
std::optional<std::string> sql_in_list(std::span<const std::string> symbols) {
  const auto literals = sql_literal_list(symbols);
  if (!literals) return std::nullopt;
  std::string out;
  for (const auto& l : *literals) {
    if (!out.empty()) out += ',';
    out += l;
  }
  return out;
}

// Builds one query per chunk of symbols: five symbols with a chunk size of 2 give chunks of 2, 2
// and 1. The snapshot goes into the text as it stands, so it must already be a quoted literal.
std::vector<std::string> consensus_queries(std::span<const std::string> symbols, std::size_t chunk_size,
                                           std::string_view quoted_snapshot) {
  // A chunk size of 0 would leave the loop below standing at the same position forever.
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  std::vector<std::string> queries;
  for (std::size_t at = 0; at < symbols.size(); at += chunk_size) {
    const auto chunk = symbols.subspan(at, std::min(chunk_size, symbols.size() - at));
    std::vector<std::string> accepted;
    for (const auto& s : chunk) {
      // Symbols that cannot be quoted are left out one by one, so they do not cost the rest of the
      // chunk its query. This filter is also what makes dereferencing sql_in_list below valid.
      if (sql_text_literal(s)) accepted.push_back(s);
    }
    // A chunk with nothing left sends no query, as its IN list would be empty.
    if (accepted.empty()) continue;
    queries.push_back(
        "SELECT act_symbol, period_end_date, consensus, count FROM `eps_estimate` WHERE `date` = " +
        std::string(quoted_snapshot) + " AND period = 'Current Quarter' AND act_symbol IN (" +
        *sql_in_list(accepted) + ")");
  }
  return queries;
}

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  if (!iso_date_shape(text)) return std::nullopt;
  const year_month_day date{std::chrono::year{digits_value(text.substr(0, 4))},
                            std::chrono::month{static_cast<unsigned>(digits_value(text.substr(5, 2)))},
                            std::chrono::day{static_cast<unsigned>(digits_value(text.substr(8, 2)))}};
  // The shape test lets 2024-02-30 and month 13 through; ok() checks them against the real
  // calendar.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Zero padding makes text order equal date order for years 0 to 9999. Those years give exactly ten
// characters, which fit the buffer with room to spare.
std::string format_iso_date(year_month_day date) {
  char out[16];
  const auto n = std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                               unsigned(date.day()));
  return std::string(out, static_cast<std::size_t>(n));
}

std::optional<std::string> shift_date(std::string_view date, int days_by) { return shifted(date, days_by); }

std::optional<std::string> week_monday(std::string_view date) {
  const auto day = parse_iso_date(date);
  if (!day) return std::nullopt;
  const std::chrono::weekday weekday{sys_days{*day}};
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so the shift is 0 to 6 days back.
  // Wednesday 2024-05-01 moves by 2 and Sunday 2024-05-05 by 6, both to 2024-04-29.
  return shifted(date, -static_cast<int>(weekday.iso_encoding() - 1));
}

// Accepts a bare date, read as midnight, or a date and time split by a space or a T, with an
// optional fraction. The time is taken as UTC. A zone suffix is refused, because what follows the
// seconds must begin with a dot.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_import_time(std::string_view text) {
  const std::string_view t = kova::text::trim(text);
  if (const auto date = parse_iso_date(t)) return kova::timetext::to_instant(sys_days{*date});
  // Nineteen characters are the date, the separator and HH:MM:SS, so the fixed positions of the
  // clock read below exist.
  if (t.size() < 19 || (t[10] != ' ' && t[10] != 'T')) return std::nullopt;
  const auto date = parse_iso_date(t.substr(0, 10));
  if (!date) return std::nullopt;
  const std::string_view clock = t.substr(11);
  if (clock[2] != ':' || clock[5] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!is_digit(clock[i])) return std::nullopt;
  }
  const int h = digits_value(clock.substr(0, 2)), m = digits_value(clock.substr(3, 2)),
            s = digits_value(clock.substr(6, 2));
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes midnight
  // of the next day.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  std::int64_t nanos = 0;
  std::string_view rest = clock.substr(8);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), is_digit)) return std::nullopt;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
    // digits the scale reaches 0 and further digits add nothing, which cuts the fraction off
    // without rounding.
    std::int64_t scale = 100'000'000;
    for (char c : rest) {
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  const std::int64_t day_seconds = std::chrono::sys_seconds{sys_days{*date}}.time_since_epoch().count();
  return kova::timetext::instant_from_unix(day_seconds + h * 3600 + m * 60 + s, nanos);
}

// Picks the row with the latest period end that lies within window_days before the event and
// strictly before the event itself. The result points into rows, so it is valid only as long as
// they are; nullptr means that no row fits or event_date is not a date.
const SqlRow* find_filed_row(std::span<const SqlRow> rows, std::string_view event_date, int window_days) {
  const auto lower = shift_date(event_date, -window_days);
  if (!lower) return nullptr;
  const SqlRow* best = nullptr;
  std::string best_end;
  for (const auto& row : rows) {
    const auto end = row_date(row, "period_end_date");
    // These are string comparisons, which order dates correctly because both sides are YYYY-MM-DD.
    // The lower bound is inclusive and the event day is not.
    if (!end || *end < *lower || *end >= event_date) continue;
    // With equal period ends the later row in the span wins.
    if (!best || *end >= best_end) {
      best = &row;
      best_end = *end;
    }
  }
  return best;
}

// The surprise is actual minus estimate, and the ratio divides it by the size of the estimate:
// 1.53 against 1.50 gives 0.03 and 0.02. Taking abs() keeps the sign meaningful for losses, so
// -0.40 against -0.50 gives +0.10 and +0.2. A missing input or a failed subtraction leaves both
// empty.
EpsSurprise eps_surprise(const std::optional<kova::Decimal>& actual, const std::optional<kova::Decimal>& estimate) {
  if (!actual || !estimate) return {};
  const auto surprise = actual->checked_sub(*estimate);
  if (!surprise) return {};
  EpsSurprise out{*surprise, std::nullopt};
  // A zero estimate still has a surprise but no ratio.
  if (!estimate->is_zero()) {
    if (const auto ratio = surprise->checked_div(estimate->abs())) out.ratio = ratio->round_dp(6).normalized();
  }
  return out;
}

RestEndpointOptions dolthub_endpoint_options() {
  RestEndpointOptions o = final_refusal_options(ProviderId::DoltHub, kMaxReplyBytes);
  o.log = {"kova.dolthub", "request_failed", "endpoint", FailureLog::Address::Url};
  return o;
}

// The endpoint is held by reference across the co_await, so the caller must keep it alive until
// the task ends. The SQL and the token are taken by value and live in the coroutine itself.
async::Task<ProviderResult<std::vector<SqlRow>>> run_sql_query(const SqlEndpoint& endpoint, std::string sql,
                                                               async::CancellationToken token) {
  auto request = http::Request::get(endpoint.url);
  request.query.emplace_back("q", std::move(sql));
  auto answer = co_await endpoint.rest.send(std::move(request), std::move(token));
  // Transport and status failures arrive already classified and are passed on. A body that is not
  // JSON becomes the endpoint's unreadable error, and a query that failed inside a readable reply
  // is left to read_sql_reply.
  if (!answer) co_return std::unexpected(answer.error().error);
  const auto document = kova::json::parse(answer->body);
  if (!document) co_return std::unexpected(endpoint.rest.unreadable().error);
  co_return read_sql_reply(*document);
}

}  // namespace kova::provider::dolthub
