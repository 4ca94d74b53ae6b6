// Corporate events of one symbol: dividends and splits from the chart's events, and earnings
// dates from the earnings calendar page. The readers never fail: what they cannot read is
// left out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/client.hpp"

namespace kova::provider::yfinance::corporate {

struct DividendAction {
  std::chrono::year_month_day date{};  // at the exchange's offset
  std::optional<kova::Decimal> amount;
  bool operator==(const DividendAction&) const = default;
};

struct SplitAction {
  std::chrono::year_month_day date{};
  std::string ratio;  // "new/old", such as "2/1"; empty when the answer gives none
  bool operator==(const SplitAction&) const = default;
};

// Each list newest first; entries of one date keep the answer's (member name) order.
struct CorporateActions {
  std::vector<DividendAction> dividends;
  std::vector<SplitAction> splits;
  bool operator==(const CorporateActions&) const = default;
};

struct EarningsTableRow {
  std::optional<std::string> ticker;
  std::optional<std::string> start;
  std::optional<std::string> eps_estimate;
  std::optional<std::string> eps_actual;
  std::optional<std::string> surprise_percent;
};

struct EarningsDateEntry {
  std::chrono::year_month_day date{};
  std::optional<kova::Decimal> eps_estimate;
  std::optional<kova::Decimal> eps_actual;
  std::optional<kova::Decimal> surprise_percent;  // at most two places, ties to even
  bool operator==(const EarningsDateEntry&) const = default;
};

// A JSON number by its written digits, or a JSON text trimmed; plain decimal first, then
// scientific. Anything else is none.
std::optional<kova::Decimal> read_json_decimal(const kova::json::Value* value);

// The dividends and splits of a chart answer asked with "events" = "div,split".
CorporateActions parse_chart_events(const kova::json::Value& answer);

// The cell's text after markup removal, entity decoding and trimming; none when absent or
// empty.
std::optional<std::string> extract_cell_text(std::string_view row, std::string_view cell);
std::string decode_cell_entities(std::string_view text);
std::optional<kova::Decimal> parse_cell_decimal(const std::optional<std::string>& cell);
std::optional<EarningsDateEntry> to_earnings_date(const EarningsTableRow& row);

// The rows of the page's first table that belong to the symbol (ASCII case ignored; rows
// without a ticker count), newest first, one per date.
std::vector<EarningsDateEntry> parse_earnings_table(std::string_view html, std::string_view symbol);

// The chart of the whole history with dividend and split events ("range" max, "interval"
// 1d). A 404 is no events at all; an empty symbol InvalidRequest before any request.
async::Task<ProviderResult<CorporateActions>> fetch_corporate_actions(const YahooClient& client,
                                                                      std::string_view symbol,
                                                                      async::CancellationToken token);

// The earnings calendar page of the symbol, after a cookie request whose failure is only
// logged ("event=earnings_cookie_failed"). Use a client that keeps cookies.
async::Task<ProviderResult<std::vector<EarningsDateEntry>>> fetch_earnings_dates(const YahooClient& client,
                                                                                 std::string_view symbol,
                                                                                 async::CancellationToken token);

}  // namespace kova::provider::yfinance::corporate
