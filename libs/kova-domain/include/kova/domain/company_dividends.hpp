// A company's dividend history and yields, with its JSON form (every key written, absent
// values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/enums/company.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// A payment is anchored on its ex-date, since the other three dates and both amounts can be
// missing. A reader has to test as_paid and adjusted separately: one can be present without the
// other.
struct DividendPayment {
  Date ex_date{};
  std::optional<Date> declaration_date;
  std::optional<Date> record_date;
  std::optional<Date> payment_date;
  std::string currency;
  std::optional<Decimal> as_paid;
  std::optional<Decimal> adjusted;
  // One is the neutral factor: multiplying or dividing an amount by it changes nothing, so a
  // payment that no split touches can leave the default.
  Decimal split_factor = Decimal::one();
  bool restated = false;
};

struct DividendSplit {
  Date effective_date{};
  std::string ratio;
  Decimal factor;
};

struct DividendPrice {
  Decimal value;
  std::string as_of;
  std::string currency;
  std::uint32_t age_days = 0;
};

// One growth horizon: `rate` or the reason it is missing in `unavailable`.
struct DividendGrowth {
  std::uint8_t years = 0;
  std::optional<Decimal> rate;
  std::optional<std::string> unavailable;

  // Written by hand so that rates are compared with Decimal::identical instead of ==. Presence is
  // compared first, which makes *o.rate valid once rate is known to be set. Two missing rates
  // match if years and unavailable match too; one missing rate gives false before anything is
  // dereferenced.
  bool operator==(const DividendGrowth& o) const {
    return years == o.years && rate.has_value() == o.rate.has_value() && (!rate || rate->identical(*o.rate)) &&
           unavailable == o.unavailable;
  }
};

struct DividendSummary {
  // CompanyDividends holds two summaries of this type and both start as SplitAdjusted, so code
  // that fills its as_paid summary has to set the basis itself.
  DividendBasis basis = DividendBasis::SplitAdjusted;
  std::optional<Decimal> trailing_twelve_months;
  std::optional<Decimal> trailing_yield;
  std::optional<Decimal> indicated_annual;
  std::optional<Decimal> indicated_yield;
  std::vector<DividendGrowth> growth;
};

struct DividendYear {
  std::int32_t year = 0;
  Decimal as_paid;
  Decimal adjusted;
  std::uint32_t payments = 0;
  // A year counts as incomplete until the code that fills it says otherwise.
  bool complete = false;
};

struct YieldHistoryPoint {
  Date date{};
  Decimal trailing_twelve_months;
  // The sum is required but the yield is not, so a point can stay in the history without a yield.
  std::optional<Decimal> trailing_yield;
};

struct CompanyDividends {
  std::string ticker;
  std::string name;
  std::string currency;
  std::vector<DividendPayment> payments;
  std::vector<DividendSplit> splits;
  DividendFrequency frequency = DividendFrequency::Unknown;
  std::optional<std::uint32_t> median_gap_days;
  std::uint32_t special_payments = 0;
  std::optional<DividendPrice> price;
  std::optional<std::string> yield_unavailable;
  DividendSummary split_adjusted;
  DividendSummary as_paid;
  std::vector<DividendYear> per_year;
  std::vector<YieldHistoryPoint> yield_history;
  std::string source;
  std::string as_of;  // RFC 3339 in UTC with the offset written "+00:00"
  std::vector<std::string> warnings;
};

// The std::type_identity argument carries no data and only selects the overload. Its template
// argument lets argument-dependent lookup find these functions from other namespaces, so they have
// to stay in kova::domain with their types.
const kova::json::Record<DividendPayment>& json_record(std::type_identity<DividendPayment>);
const kova::json::Record<DividendSplit>& json_record(std::type_identity<DividendSplit>);
const kova::json::Record<DividendPrice>& json_record(std::type_identity<DividendPrice>);
const kova::json::Record<DividendGrowth>& json_record(std::type_identity<DividendGrowth>);
const kova::json::Record<DividendSummary>& json_record(std::type_identity<DividendSummary>);
const kova::json::Record<DividendYear>& json_record(std::type_identity<DividendYear>);
const kova::json::Record<YieldHistoryPoint>& json_record(std::type_identity<YieldHistoryPoint>);
const kova::json::Record<CompanyDividends>& json_record(std::type_identity<CompanyDividends>);

}  // namespace kova::domain
