// The shapes of the widget data replies: tables of text cells ("columns" and "rows") and the
// row builders of the kinds, kept apart from the services so that each can be checked alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enum_traits.hpp"
#include "kova/json/value.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {
struct CompanyOverview;
struct EquityScreenerRow;
struct IntradayMarketMapMember;
struct OptionContract;
struct PriceBar;
struct PriceHistory;
struct XPost;
}  // namespace kova::domain

namespace kova::app::python_host {

// Normalised decimal text without exponent: 187.50 gives "187.5", 2.000 gives "2".
std::string plain_decimal(const Decimal& value);
// The decimal's own text, its scale kept: 1.50 stays "1.50".
std::string scaled_decimal(const Decimal& value);
// The scaled text, or "" when absent.
std::string scaled_or_empty(const std::optional<Decimal>& value);
// The plain text, or "" when absent.
std::string plain_or_empty(const std::optional<Decimal>& value);
// RFC 3339 in UTC with "+00:00", the fraction written only when it is not zero (3, 6 or 9 digits).
std::string utc_text(timetext::Instant at);

// The declared name of an enumeration member ("LondonStrategicEdge", "Equity").
template <class E>
json::Value variant_name(E value) {
  return json::Value(std::string(domain::member_name(value)));
}

// A table of text cells: the fixed column names and the rows, each as many cells as columns.
json::Value text_row(std::vector<std::string> cells);
json::Array column_names(std::span<const std::string_view> names);

// history: date, open, high, low, close, volume per bar, in the order given.
inline constexpr std::string_view kHistoryColumns[] = {"date", "open", "high", "low", "close", "volume"};
json::Array history_rows(std::span<const domain::PriceBar> bars);
// The whole history reply ("columns", "currency", "name", "provider", "rows", "symbol") written
// onto `out` as compact JSON, each row straight from its bar: the same text as the reply value
// built with history_rows, without the tree of values in between.
void write_history_reply(std::string_view symbol, const domain::PriceHistory& history, std::string& out);

// fundamentals: 26 columns, one row per symbol.
inline constexpr std::string_view kFundamentalsColumns[] = {
    "symbol",         "name",          "sector",          "industry",       "quoteType",      "currency",
    "price",          "marketCap",     "enterpriseValue", "trailingPe",     "forwardPe",      "priceToBook",
    "priceToSales",   "evToEbitda",    "revenue",         "netIncome",      "profitMargin",   "operatingMargin",
    "returnOnEquity", "returnOnAssets", "dividendYield",  "payoutRatio",    "beta",           "sharesOutstanding",
    "week52High",     "week52Low"};
json::Value fundamentals_row(std::string_view symbol, const domain::CompanyOverview& overview);
json::Value fundamentals_empty_row(std::string_view symbol);

// optionChain: the eleven texts of one contract.
json::Value option_contract_value(const domain::OptionContract& contract);

// members: 11 cells per member.
inline constexpr std::string_view kMemberColumns[] = {"symbol", "providerSymbol", "name",   "sector",
                                                      "subIndustry", "group",      "cik",    "dateAdded",
                                                      "weight", "last",           "changePercent"};
void member_row_cells(std::span<const domain::IntradayMarketMapMember> members, json::Array& rows);

// screen: 25 cells per row.
inline constexpr std::string_view kScreenerColumns[] = {
    "symbol",      "name",          "exchange",      "country",           "sector",         "industry",
    "currency",    "last",          "changePercent", "volume",            "averageVolume",  "relativeVolume",
    "marketCap",   "trailingPe",    "forwardPe",     "priceToBook",       "dividendYield",  "epsTrailing",
    "epsForward",  "sharesOutstanding", "bookValue", "week52High",        "week52Low",      "fiftyDayAverage",
    "twoHundredDayAverage"};
json::Value screener_row_cells(const domain::EquityScreenerRow& row);

// xFeed: one post as a script reads it (the images as their count).
json::Value x_post_value(const domain::XPost& post);

}  // namespace kova::app::python_host
