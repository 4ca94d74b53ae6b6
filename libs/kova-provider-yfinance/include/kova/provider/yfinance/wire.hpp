// Yahoo's answers as Yahoo writes them: the chart, search and screener records, read in one
// pass from the body text. Nothing is trimmed, converted or checked beyond the JSON kinds;
// numbers keep the exact text they were written with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/json/read.hpp"

namespace kova::provider::yfinance::wire {

// A JSON number as written in the answer ("-0" is kept as "0"); a string or any other kind
// where a number belongs fails the answer.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

using OptNumber = std::optional<Number>;
using OptText = std::optional<std::string>;

// ---- "/v8/finance/chart" ----

struct TradingPeriod {
  std::optional<std::int64_t> end;  // epoch seconds
};

struct TradingPeriods {
  std::optional<TradingPeriod> regular;
};

struct Meta {
  OptNumber regular_market_price;
  std::optional<std::int64_t> regular_market_time;
  OptNumber regular_market_volume;
  std::optional<bool> has_pre_post_market_data;
  std::optional<TradingPeriods> current_trading_period;
  // Read so that a listing quoted in minor units (pence) is not taken for the major unit.
  OptText currency;
};

struct QuoteBlock {
  std::vector<OptNumber> open;
  std::vector<OptNumber> high;
  std::vector<OptNumber> low;
  std::vector<OptNumber> close;
  std::vector<OptNumber> volume;
};

struct Indicators {
  std::vector<QuoteBlock> quote;
};

struct ChartResult {
  std::vector<std::int64_t> timestamp;
  Indicators indicators;
  std::optional<Meta> meta;
};

struct Chart {
  std::vector<ChartResult> result;
};

struct ChartResponse {
  Chart chart;
};

// ---- "/v1/finance/search" ----

struct SearchRow {
  std::string symbol;
  std::string quote_type;
  OptText longname;
  OptText shortname;
  OptText exchange;
  OptText exch_disp;
  OptText currency;
};

struct SearchResponse {
  std::vector<SearchRow> quotes;
};

// ---- "/v1/finance/screener/predefined/saved" ----

struct ScreenerRow {
  OptText symbol;
  OptText quote_type;
  OptText short_name;
  OptText long_name;
  OptText display_name;
  OptText exchange;
  OptText full_exchange_name;
  OptText currency;
  OptNumber regular_market_price;
  OptNumber regular_market_previous_close;
  OptNumber regular_market_change;
  OptNumber regular_market_change_percent;
  OptNumber regular_market_volume;
  OptNumber average_daily_volume_10_day;
  OptNumber average_daily_volume_3_month;
  OptNumber market_cap;
};

struct ScreenerResult {
  std::vector<ScreenerRow> quotes;
};

struct ScreenerFinance {
  std::vector<ScreenerResult> result;
};

struct ScreenerResponse {
  ScreenerFinance finance;
};

// ---- "/v1/finance/screener" (the equity screener) ----

struct YahooRow {
  OptText symbol;
  OptText quote_type;
  OptText short_name;
  OptText long_name;
  OptText display_name;
  OptText exchange;
  OptText full_exchange_name;
  OptText currency;
  OptText region;
  OptText sector;
  OptText industry;
  OptNumber regular_market_price;
  OptNumber regular_market_change;
  OptNumber regular_market_change_percent;
  OptNumber regular_market_volume;
  OptNumber average_daily_volume_3_month;
  OptNumber market_cap;
  OptNumber forward_pe;
  OptNumber trailing_pe;
  OptNumber price_to_book;
  OptNumber dividend_yield;
  OptNumber eps_forward;
  OptNumber eps_trailing_twelve_months;
  OptNumber shares_outstanding;
  OptNumber book_value;
  OptNumber fifty_two_week_high;
  OptNumber fifty_two_week_low;
  OptNumber fifty_day_average;
  OptNumber two_hundred_day_average;
};

struct YahooScreenerResult {
  std::optional<std::uint64_t> total;
  std::vector<YahooRow> quotes;
};

struct YahooFinance {
  std::vector<YahooScreenerResult> result;
};

struct YahooScreenerResponse {
  YahooFinance finance;
};

// ---- "/v7/finance/options" (read by the option chain loader) ----

struct YahooContract {
  std::string contract_symbol;
  Number strike;
  OptNumber last_price;
  OptNumber bid;
  OptNumber ask;
  OptNumber volume;
  OptNumber open_interest;
  OptNumber implied_volatility;
};

struct YahooExpiration {
  std::optional<std::int64_t> expiration_date;  // epoch seconds
  std::vector<YahooContract> calls;
  std::vector<YahooContract> puts;
};

struct YahooQuote {
  OptNumber regular_market_price;
  OptNumber trailing_annual_dividend_yield;
};

struct YahooResult {
  std::vector<std::int64_t> expiration_dates;
  std::vector<YahooExpiration> options;
  std::optional<YahooQuote> quote;
};

struct YahooChain {
  std::vector<YahooResult> result;
};

struct YahooEnvelope {
  YahooChain option_chain;
};

// The field tables, one per record (wire.cpp).
#define KOVA_YAHOO_WIRE_RECORD(R) const kova::json::Record<R>& json_record(std::type_identity<R>);
KOVA_YAHOO_WIRE_RECORD(TradingPeriod)
KOVA_YAHOO_WIRE_RECORD(TradingPeriods)
KOVA_YAHOO_WIRE_RECORD(Meta)
KOVA_YAHOO_WIRE_RECORD(QuoteBlock)
KOVA_YAHOO_WIRE_RECORD(Indicators)
KOVA_YAHOO_WIRE_RECORD(ChartResult)
KOVA_YAHOO_WIRE_RECORD(Chart)
KOVA_YAHOO_WIRE_RECORD(ChartResponse)
KOVA_YAHOO_WIRE_RECORD(SearchRow)
KOVA_YAHOO_WIRE_RECORD(SearchResponse)
KOVA_YAHOO_WIRE_RECORD(ScreenerRow)
KOVA_YAHOO_WIRE_RECORD(ScreenerResult)
KOVA_YAHOO_WIRE_RECORD(ScreenerFinance)
KOVA_YAHOO_WIRE_RECORD(ScreenerResponse)
KOVA_YAHOO_WIRE_RECORD(YahooRow)
KOVA_YAHOO_WIRE_RECORD(YahooScreenerResult)
KOVA_YAHOO_WIRE_RECORD(YahooFinance)
KOVA_YAHOO_WIRE_RECORD(YahooScreenerResponse)
KOVA_YAHOO_WIRE_RECORD(YahooContract)
KOVA_YAHOO_WIRE_RECORD(YahooExpiration)
KOVA_YAHOO_WIRE_RECORD(YahooQuote)
KOVA_YAHOO_WIRE_RECORD(YahooResult)
KOVA_YAHOO_WIRE_RECORD(YahooChain)
KOVA_YAHOO_WIRE_RECORD(YahooEnvelope)
#undef KOVA_YAHOO_WIRE_RECORD

// The whole body as one answer: white space may surround the value, nothing else.
std::expected<ChartResponse, kova::json::Error> read_chart(std::string_view body);
std::expected<SearchResponse, kova::json::Error> read_search(std::string_view body);
std::expected<ScreenerResponse, kova::json::Error> read_screener(std::string_view body);
std::expected<YahooScreenerResponse, kova::json::Error> read_equity_screener(std::string_view body);
// Failures carry the reader's text with its place ("missing field `strike` at line L column C").
std::expected<YahooEnvelope, kova::json::Error> read_option_chain(std::string_view body);

}  // namespace kova::provider::yfinance::wire

template <>
struct kova::json::Codec<kova::provider::yfinance::wire::Number> {
  static kova::json::Result read(kova::json::Input& in, kova::provider::yfinance::wire::Number& out);
  template <class W>
  static void write(W& w, const kova::provider::yfinance::wire::Number& n) {
    w.number_text(n.text);
  }
};
