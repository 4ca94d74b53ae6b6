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

// Both forms of filter share this one shape: the bounds and the value list sit side by side
// whatever kind says, and the struct itself does not check that they agree with it.
struct EquityScreenerFilter {
  std::string id;
  EquityScreenerFilterField field = EquityScreenerFilterField::MarketCap;
  EquityScreenerFilterKind kind = EquityScreenerFilterKind::Range;
  bool exclude = false;
  // An absent bound is not a bound of zero: an empty optional and one holding 0 compare unequal,
  // so keep "no limit" as none.
  std::optional<kova::Decimal> minimum;
  std::optional<kova::Decimal> maximum;
  std::vector<std::string> values;  // present (maybe empty) for range filters too
  bool operator==(const EquityScreenerFilter&) const = default;
};

// A default-built request has page_size 0 and an empty currency, so code that builds one by hand
// has to fill in both.
struct EquityScreenerRequest {
  std::string request_id;
  EquityScreenerUniverse universe = EquityScreenerUniverse::AllUsEquities;
  // Order counts in the comparison below: the same two filters listed the other way round make an
  // unequal request.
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
  // The optional figures are compared with Decimal's own ==, while the instrument's multiplier
  // goes through identical(), as Instrument defines it.
  bool operator==(const EquityScreenerRow&) const = default;
};

// The page fields have the same 16-bit type as those in the request, while the two row counts are
// 32-bit and can pass 65535.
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
  // Takes in generated_at, stale and cached, so two results with the same rows but different times
  // or flags are unequal. Compare rows when only the content matters.
  bool operator==(const EquityScreenerResult&) const = default;
};

// The tag argument carries just the type, so a record can be fetched without an object at hand.
// Argument-dependent lookup finds these overloads through the struct's namespace, so they have to
// stay in kova::domain.
const kova::json::Record<EquityScreenerRow>& json_record(std::type_identity<EquityScreenerRow>);
const kova::json::Record<EquityScreenerCoverage>& json_record(std::type_identity<EquityScreenerCoverage>);
const kova::json::Record<EquityScreenerResult>& json_record(std::type_identity<EquityScreenerResult>);
const kova::json::Record<EquityScreenerFilter>& json_record(std::type_identity<EquityScreenerFilter>);
const kova::json::Record<EquityScreenerRequest>& json_record(std::type_identity<EquityScreenerRequest>);

}  // namespace kova::domain
