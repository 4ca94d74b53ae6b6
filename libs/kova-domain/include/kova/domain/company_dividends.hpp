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

struct DividendPayment {
  Date ex_date{};
  std::optional<Date> declaration_date;
  std::optional<Date> record_date;
  std::optional<Date> payment_date;
  std::string currency;
  std::optional<Decimal> as_paid;
  std::optional<Decimal> adjusted;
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

  bool operator==(const DividendGrowth& o) const {
    return years == o.years && rate.has_value() == o.rate.has_value() && (!rate || rate->identical(*o.rate)) &&
           unavailable == o.unavailable;
  }
};

struct DividendSummary {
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
  bool complete = false;
};

struct YieldHistoryPoint {
  Date date{};
  Decimal trailing_twelve_months;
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

inline const kova::json::Record<DividendPayment>& json_record(std::type_identity<DividendPayment>) {
  using kova::json::field;
  static const kova::json::Record<DividendPayment> record{"DividendPayment", {
      field<&DividendPayment::ex_date>("exDate"),
      field<&DividendPayment::declaration_date>("declarationDate"),
      field<&DividendPayment::record_date>("recordDate"),
      field<&DividendPayment::payment_date>("paymentDate"),
      field<&DividendPayment::currency>("currency"),
      field<&DividendPayment::as_paid>("asPaid"),
      field<&DividendPayment::adjusted>("adjusted"),
      field<&DividendPayment::split_factor>("splitFactor"),
      field<&DividendPayment::restated>("restated"),
  }};
  return record;
}

inline const kova::json::Record<DividendSplit>& json_record(std::type_identity<DividendSplit>) {
  using kova::json::field;
  static const kova::json::Record<DividendSplit> record{"DividendSplit", {
      field<&DividendSplit::effective_date>("effectiveDate"),
      field<&DividendSplit::ratio>("ratio"),
      field<&DividendSplit::factor>("factor"),
  }};
  return record;
}

inline const kova::json::Record<DividendPrice>& json_record(std::type_identity<DividendPrice>) {
  using kova::json::field;
  static const kova::json::Record<DividendPrice> record{"DividendPrice", {
      field<&DividendPrice::value>("value"),
      field<&DividendPrice::as_of>("asOf"),
      field<&DividendPrice::currency>("currency"),
      field<&DividendPrice::age_days>("ageDays"),
  }};
  return record;
}

inline const kova::json::Record<DividendGrowth>& json_record(std::type_identity<DividendGrowth>) {
  using kova::json::field;
  static const kova::json::Record<DividendGrowth> record{"DividendGrowth", {
      field<&DividendGrowth::years>("years"),
      field<&DividendGrowth::rate>("rate"),
      field<&DividendGrowth::unavailable>("unavailable"),
  }};
  return record;
}

inline const kova::json::Record<DividendSummary>& json_record(std::type_identity<DividendSummary>) {
  using kova::json::field;
  static const kova::json::Record<DividendSummary> record{"DividendSummary", {
      field<&DividendSummary::basis>("basis"),
      field<&DividendSummary::trailing_twelve_months>("trailingTwelveMonths"),
      field<&DividendSummary::trailing_yield>("trailingYield"),
      field<&DividendSummary::indicated_annual>("indicatedAnnual"),
      field<&DividendSummary::indicated_yield>("indicatedYield"),
      field<&DividendSummary::growth>("growth"),
  }};
  return record;
}

inline const kova::json::Record<DividendYear>& json_record(std::type_identity<DividendYear>) {
  using kova::json::field;
  static const kova::json::Record<DividendYear> record{"DividendYear", {
      field<&DividendYear::year>("year"),
      field<&DividendYear::as_paid>("asPaid"),
      field<&DividendYear::adjusted>("adjusted"),
      field<&DividendYear::payments>("payments"),
      field<&DividendYear::complete>("complete"),
  }};
  return record;
}

inline const kova::json::Record<YieldHistoryPoint>& json_record(std::type_identity<YieldHistoryPoint>) {
  using kova::json::field;
  static const kova::json::Record<YieldHistoryPoint> record{"YieldHistoryPoint", {
      field<&YieldHistoryPoint::date>("date"),
      field<&YieldHistoryPoint::trailing_twelve_months>("trailingTwelveMonths"),
      field<&YieldHistoryPoint::trailing_yield>("trailingYield"),
  }};
  return record;
}

inline const kova::json::Record<CompanyDividends>& json_record(std::type_identity<CompanyDividends>) {
  using kova::json::field;
  static const kova::json::Record<CompanyDividends> record{"CompanyDividends", {
      field<&CompanyDividends::ticker>("ticker"),
      field<&CompanyDividends::name>("name"),
      field<&CompanyDividends::currency>("currency"),
      field<&CompanyDividends::payments>("payments"),
      field<&CompanyDividends::splits>("splits"),
      field<&CompanyDividends::frequency>("frequency"),
      field<&CompanyDividends::median_gap_days>("medianGapDays"),
      field<&CompanyDividends::special_payments>("specialPayments"),
      field<&CompanyDividends::price>("price"),
      field<&CompanyDividends::yield_unavailable>("yieldUnavailable"),
      field<&CompanyDividends::split_adjusted>("splitAdjusted"),
      field<&CompanyDividends::as_paid>("asPaid"),
      field<&CompanyDividends::per_year>("perYear"),
      field<&CompanyDividends::yield_history>("yieldHistory"),
      field<&CompanyDividends::source>("source"),
      field<&CompanyDividends::as_of>("asOf"),
      field<&CompanyDividends::warnings>("warnings"),
  }};
  return record;
}

}  // namespace kova::domain
