// The equity screener request as the UI sends it: a universe, filters, a sort and a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/enums/screener.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

struct EquityScreenerFilter {
  std::string id;
  EquityScreenerFilterField field = EquityScreenerFilterField::MarketCap;
  EquityScreenerFilterKind kind = EquityScreenerFilterKind::Range;
  bool exclude = false;
  std::optional<kova::Decimal> minimum;
  std::optional<kova::Decimal> maximum;
  std::vector<std::string> values;  // present (maybe empty) for range filters too
  bool operator==(const EquityScreenerFilter&) const = default;
};

struct EquityScreenerRequest {
  std::string request_id;
  EquityScreenerUniverse universe = EquityScreenerUniverse::AllUsEquities;
  std::vector<EquityScreenerFilter> filters;
  EquityScreenerSortField sort = EquityScreenerSortField::MarketCap;
  SortDirection direction = SortDirection::Descending;
  std::uint16_t page = 0;
  std::uint16_t page_size = 0;
  std::string currency;  // a checked currency code
  bool primary_only = false;
  bool hide_no_trades = false;
  bool operator==(const EquityScreenerRequest&) const = default;
};

using OptDecimal = std::optional<kova::Decimal>;

// One screened stock; every figure but the instrument may be missing.
struct EquityScreenerRow {
  Instrument instrument;
  std::optional<std::string> exchange;
  std::optional<std::string> country;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  OptDecimal last_price;
  OptDecimal change_amount;
  OptDecimal change_percent;
  OptDecimal volume;
  OptDecimal average_volume;
  OptDecimal relative_volume;
  OptDecimal market_cap;
  OptDecimal forward_pe;
  OptDecimal trailing_pe;
  OptDecimal price_to_book;
  OptDecimal dividend_yield;
  OptDecimal eps_forward;
  OptDecimal eps_trailing;
  OptDecimal shares_outstanding;
  OptDecimal book_value;
  OptDecimal fifty_two_week_high;
  OptDecimal fifty_two_week_low;
  OptDecimal fifty_day_average;
  OptDecimal two_hundred_day_average;
  bool operator==(const EquityScreenerRow&) const = default;
};

struct EquityScreenerCoverage {
  std::uint32_t total = 0;
  std::uint32_t returned = 0;
  std::uint16_t page = 0;
  std::uint16_t page_size = 0;
  bool bounded = false;  // searched among a bounded number of candidates
  bool operator==(const EquityScreenerCoverage&) const = default;
};

struct EquityScreenerResult {
  ProviderId provider = ProviderId::YFinance;
  kova::timetext::Instant generated_at{};
  std::string source;
  EquityScreenerUniverse universe = EquityScreenerUniverse::AllUsEquities;
  bool approximate_universe = false;
  std::vector<std::string> warnings;
  EquityScreenerCoverage coverage;
  std::vector<EquityScreenerRow> rows;
  bool stale = false;
  bool cached = false;
  bool operator==(const EquityScreenerResult&) const = default;
};

inline const kova::json::Record<EquityScreenerRow>& json_record(std::type_identity<EquityScreenerRow>) {
  using kova::json::field;
  using R = EquityScreenerRow;
  static const kova::json::Record<R> record{"EquityScreenerRow", {
      field<&R::instrument>("instrument"),
      field<&R::exchange>("exchange"),
      field<&R::country>("country"),
      field<&R::sector>("sector"),
      field<&R::industry>("industry"),
      field<&R::last_price>("lastPrice"),
      field<&R::change_amount>("changeAmount"),
      field<&R::change_percent>("changePercent"),
      field<&R::volume>("volume"),
      field<&R::average_volume>("averageVolume"),
      field<&R::relative_volume>("relativeVolume"),
      field<&R::market_cap>("marketCap"),
      field<&R::forward_pe>("forwardPe"),
      field<&R::trailing_pe>("trailingPe"),
      field<&R::price_to_book>("priceToBook"),
      field<&R::dividend_yield>("dividendYield"),
      field<&R::eps_forward>("epsForward"),
      field<&R::eps_trailing>("epsTrailing"),
      field<&R::shares_outstanding>("sharesOutstanding"),
      field<&R::book_value>("bookValue"),
      field<&R::fifty_two_week_high>("fiftyTwoWeekHigh"),
      field<&R::fifty_two_week_low>("fiftyTwoWeekLow"),
      field<&R::fifty_day_average>("fiftyDayAverage"),
      field<&R::two_hundred_day_average>("twoHundredDayAverage"),
  }};
  return record;
}

inline const kova::json::Record<EquityScreenerCoverage>& json_record(std::type_identity<EquityScreenerCoverage>) {
  using kova::json::field;
  using R = EquityScreenerCoverage;
  static const kova::json::Record<R> record{"EquityScreenerCoverage", {
      field<&R::total>("total"),
      field<&R::returned>("returned"),
      field<&R::page>("page"),
      field<&R::page_size>("pageSize"),
      field<&R::bounded>("bounded"),
  }};
  return record;
}

inline const kova::json::Record<EquityScreenerResult>& json_record(std::type_identity<EquityScreenerResult>) {
  using kova::json::field;
  using R = EquityScreenerResult;
  static const kova::json::Record<R> record{"EquityScreenerResult", {
      field<&R::provider>("provider"),
      field<&R::generated_at>("generatedAt"),
      field<&R::source>("source"),
      field<&R::universe>("universe"),
      field<&R::approximate_universe>("approximateUniverse"),
      field<&R::warnings>("warnings"),
      field<&R::coverage>("coverage"),
      field<&R::rows>("rows"),
      field<&R::stale>("stale"),
      field<&R::cached>("cached"),
  }};
  return record;
}

inline const kova::json::Record<EquityScreenerFilter>& json_record(std::type_identity<EquityScreenerFilter>) {
  using kova::json::field;
  using R = EquityScreenerFilter;
  static const kova::json::Record<R> record{"EquityScreenerFilter", {
      field<&R::id>("id"),
      field<&R::field>("field"),
      field<&R::kind>("kind"),
      field<&R::exclude>("exclude"),
      field<&R::minimum>("minimum"),
      field<&R::maximum>("maximum"),
      field<&R::values>("values"),
  }};
  return record;
}

inline const kova::json::Record<EquityScreenerRequest>& json_record(std::type_identity<EquityScreenerRequest>) {
  using kova::json::field;
  using R = EquityScreenerRequest;
  static const kova::json::Record<R> record{"EquityScreenerRequest", {
      field<&R::request_id>("requestId"),
      field<&R::universe>("universe"),
      field<&R::filters>("filters"),
      field<&R::sort>("sort"),
      field<&R::direction>("direction"),
      field<&R::page>("page"),
      field<&R::page_size>("pageSize"),
      field<&R::currency, CurrencyCodeCodec>("currency"),
      field<&R::primary_only>("primaryOnly"),
      field<&R::hide_no_trades>("hideNoTrades"),
  }};
  return record;
}

}  // namespace kova::domain
