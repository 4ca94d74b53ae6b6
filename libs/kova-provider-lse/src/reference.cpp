// Readers of the reference tables: fixed value forms, dropped rows, stable orders.
#include "kova/provider/lse/reference.hpp"

#include <algorithm>
#include <tuple>

#include "ascii.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::lse {

namespace {

using namespace std::chrono;

// Turns loosely typed JSON tables into typed rows for insider trades, economic events, dividends
// and stock splits. The small readers each fetch one field and answer with an empty value when it
// is missing or malformed; the row builders combine them and drop a row that has no date.
// read_table applies a builder to the whole answer and sorts the result. get_reference_rows is the
// separate step that requests a table for one symbol.
const json::Value* member(const json::Value& row, std::string_view key) { return key.empty() ? nullptr : row.find(key); }

// Looks at the first ten characters and ignores the rest, so "2024-03-05T10:00" gives 5 March
// 2024. Nothing is trimmed: a leading space shifts the digits and the value is refused.
std::optional<Date> date_of(const json::Value* v) {
  if (!v || !v->is_string() || v->as_string().size() < 10) return std::nullopt;
  const std::string_view head = std::string_view(v->as_string()).substr(0, 10);
  // Exactly "YYYY-MM-DD": four, two and two digits.
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? head[i] != '-' : (head[i] < '0' || head[i] > '9')) return std::nullopt;
  }
  auto d = timetext::parse_date(head);
  if (!d) return std::nullopt;
  return *d;
}

// Required text: a trimmed string, empty otherwise.
std::string required_text(const json::Value& row, std::string_view key) {
  const auto* v = member(row, key);
  return v && v->is_string() ? std::string(trimmed(v->as_string())) : std::string();
}

// A trimmed non-blank string (numbers do not count).
std::optional<std::string> string_text(const json::Value& row, std::string_view key) {
  const auto* v = member(row, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trimmed(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Reads a date with a time of day. Trailing "Z" marks are cut off and no zone is applied, so
// "2024-03-05T14:30:00Z" becomes 14:30:00 local time on that day.
std::optional<LocalDateTime> event_datetime(const json::Value& row) {
  const auto* v = member(row, "datetime");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trimmed(v->as_string());
  while (text.ends_with('Z')) text.remove_suffix(1);
  // Trimmed again, because cutting the "Z" from "14:30:00 Z" leaves a space that would spoil the
  // length check.
  text = trimmed(text);
  // "YYYY-MM-DD HH:MM:SS", the same with "T", or "YYYY-MM-DD HH:MM".
  if (text.size() != 19 && text.size() != 16) return std::nullopt;
  // The short form is accepted with a space alone, so "2024-03-05T14:30" is refused.
  if (text.size() == 16 && text[10] != ' ') return std::nullopt;
  if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
  const json::Value day_value(std::string(text.substr(0, 10)));
  auto day = date_of(&day_value);
  if (!day || text.size() < 10) return std::nullopt;
  // Reads two digits at a position, or -1 if they are not digits or run past the end; the range
  // check below turns -1 into a refusal.
  const auto two = [&](std::size_t at) -> int {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  // In "2024-03-05 14:30" the hour starts at 11 and gives 14, the minute starts at 14 and gives
  // 30.
  const int h = two(11), m = two(14);
  const int s = text.size() == 19 ? two(17) : 0;
  if (text[13] != ':' || (text.size() == 19 && text[16] != ':')) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return local_days(*day) + hours(h) + minutes(m) + seconds(s);
}

// Skips items the builder cannot use, and an answer that is not an array gives an empty table. The
// list readers in wire.cpp are stricter and refuse the whole list.
template <class Row, class Build, class Less>
std::vector<Row> read_table(const json::Value& answer, Build build, Less less) {
  std::vector<Row> out;
  if (!answer.is_array()) return out;
  for (const auto& item : answer.as_array()) {
    if (auto row = build(item)) out.push_back(std::move(*row));
  }
  // Stable, so rows that compare equal keep the order of the answer.
  std::stable_sort(out.begin(), out.end(), less);
  return out;
}

}  // namespace

std::expected<Decimal, std::string> parse_decimal_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Invalid decimal: empty"));
  // The domain's decimal rule: plain first, then scientific when the text holds an exponent.
  if (auto d = domain::parse_decimal(text)) return *d;
  return std::unexpected(std::string("Invalid decimal: invalid"));
}

// The second key is tried when the first is missing and also when its value is not a readable
// date. An empty key finds nothing, which switches the fallback off.
std::optional<Date> row_date(const json::Value& row, std::string_view key, std::string_view second_key) {
  if (auto d = date_of(member(row, key))) return d;
  return date_of(member(row, second_key));
}

// Accepts numbers as well as strings, for fields such as id that may come in either form. Blank
// strings count as missing.
std::optional<std::string> row_text(const json::Value& row, std::string_view key) {
  const auto* v = member(row, key);
  if (v && v->is_number()) return v->number_text();
  return string_text(row, key);
}

// Missing, blank or unreadable values give an empty optional and not zero, so callers can tell
// "unknown" from a real 0.
std::optional<Decimal> row_decimal(const json::Value& row, std::string_view key) {
  const auto* v = member(row, key);
  if (!v) return std::nullopt;
  std::string_view text;
  if (v->is_number()) {
    text = v->number_text();
  } else if (v->is_string()) {
    text = trimmed(v->as_string());
  } else {
    return std::nullopt;
  }
  auto d = parse_decimal_text(text);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<InsiderTradeRow> insider_trade_row(const json::Value& row) {
  auto date = row_date(row, "transaction_date", "filing_date");
  if (!date) return std::nullopt;
  // Filled by position: several neighbouring fields share a type, so a changed order would still
  // compile and swap values silently.
  return InsiderTradeRow{*date,
                         required_text(row, "transaction_type"),
                         row_decimal(row, "securities_transacted"),
                         row_decimal(row, "price"),
                         string_text(row, "reporting_name"),
                         string_text(row, "type_of_owner"),
                         row_decimal(row, "securities_owned")};
}

// Needs a date from either "date" or "datetime"; the other fields may be blank or empty without
// losing the row.
std::optional<EconomicEventRow> economic_event_row(const json::Value& row) {
  const auto datetime = event_datetime(row);
  auto date = row_date(row, "date");
  // Cuts the time off: 2024-03-05 14:30 gives the date 2024-03-05. An explicit "date" wins over
  // this one.
  if (!date && datetime) date = year_month_day(floor<days>(*datetime));
  if (!date) return std::nullopt;
  EconomicEventRow out;
  out.id = row_text(row, "id").value_or(std::string());
  out.date = *date;
  out.datetime = datetime;
  out.region_code = to_upper_ascii(string_text(row, "region_code").value_or(std::string()));
  out.event = required_text(row, "event");
  out.period_hint = string_text(row, "period_hint");
  out.actual = row_text(row, "actual");
  out.consensus = row_text(row, "consensus");
  // "forecast" stands in when "consensus" is missing or blank.
  if (!out.consensus) out.consensus = row_text(row, "forecast");
  out.previous = row_text(row, "previous");
  return out;
}

// The effective date is required. A missing or blank currency is taken as USD, and a given one is
// put in upper case.
std::optional<DividendRow> dividend_row(const json::Value& row) {
  auto date = row_date(row, "effective_date");
  if (!date) return std::nullopt;
  return DividendRow{*date,
                     row_decimal(row, "dividend_amount"),
                     to_upper_ascii(string_text(row, "currency").value_or("USD")),
                     row_date(row, "declaration_date"),
                     row_date(row, "record_date"),
                     row_date(row, "payment_date"),
                     string_text(row, "frequency")};
}

// Either half of the ratio may be empty, so a caller has to check both before dividing.
std::optional<StockSplitRow> stock_split_row(const json::Value& row) {
  auto date = row_date(row, "effective_date", "date");
  if (!date) return std::nullopt;
  return StockSplitRow{*date, row_decimal(row, "split_to"), row_decimal(row, "split_from")};
}

// Newest first.
std::vector<InsiderTradeRow> parse_insider_trades(const json::Value& answer) {
  return read_table<InsiderTradeRow>(answer, insider_trade_row,
                                     [](const auto& a, const auto& b) { return sys_days(a.date) > sys_days(b.date); });
}

// Oldest first, unlike the other tables here. Ties are settled by region, event name and id, all
// compared as text, so id "10" comes before "9".
std::vector<EconomicEventRow> parse_economic_events(const json::Value& answer) {
  // An event without a time counts as midnight and therefore sorts ahead of an event at 08:30 on
  // the same day.
  const auto moment = [](const EconomicEventRow& r) {
    return r.datetime ? *r.datetime : LocalDateTime(local_days(r.date));
  };
  const auto key = [&](const EconomicEventRow& r) {
    // The tuple type is spelled out so that the strings are held by reference and not copied at
    // each comparison.
    return std::tuple<LocalDateTime, const std::string&, const std::string&, const std::string&>(moment(r), r.region_code,
                                                                                               r.event, r.id);
  };
  return read_table<EconomicEventRow>(answer, economic_event_row,
                                      [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

std::vector<DividendRow> parse_dividends(const json::Value& answer) {
  return read_table<DividendRow>(answer, dividend_row, [](const auto& a, const auto& b) {
    return sys_days(a.effective_date) > sys_days(b.effective_date);
  });
}

std::vector<StockSplitRow> parse_stock_splits(const json::Value& answer) {
  return read_table<StockSplitRow>(answer, stock_split_row,
                                   [](const auto& a, const auto& b) { return sys_days(a.date) > sys_days(b.date); });
}

// Checks the symbol before a request is made: " abc.l " is sent as "ABC.L", while "a/b", a blank
// or more than 24 characters gives InvalidRequest. The client is borrowed and must outlive the
// task.
async::Task<ProviderResult<json::Value>> get_reference_rows(const LseClient& client, std::string table,
                                                           std::string symbol, async::CancellationToken token) {
  const std::string key = to_upper_ascii(kova::text::trim(symbol));
  const bool usable = !key.empty() && key.size() <= 24 && std::all_of(key.begin(), key.end(), [](char c) {
    return ascii_alnum(c) || c == '.' || c == '-';
  });
  if (!usable) {
    co_return std::unexpected(ProviderError{false, ProviderId::LondonStrategicEdge, ProviderErrorKind::InvalidRequest});
  }
  QueryPairs query{{"symbol", key}};
  std::string path = "/ref/" + table;
  co_return co_await client.get(std::move(path), std::move(query), token);
}

}  // namespace kova::provider::lse
