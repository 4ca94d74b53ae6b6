// One statement laid out as lines against period columns (the revenue split by product),
// with its JSON form (every key written, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// A column: one fiscal quarter.
struct StatementTablePeriod {
  Date period_end{};
  std::int32_t fiscal_year = 0;
  std::uint8_t fiscal_quarter = 1;

  bool operator==(const StatementTablePeriod&) const = default;
};

struct StatementPoint {
  Decimal value;
  std::optional<Decimal> trailing_twelve_months;
  std::optional<Decimal> year_over_year;
  std::optional<Decimal> share_of_total;
  bool derived = false;  // computed from year-to-date figures rather than filed for the quarter
};

struct StatementLine {
  std::string key;
  std::string label;
  std::uint8_t depth = 0;
  bool is_subtotal = false;
  std::vector<std::optional<StatementPoint>> points;  // one per period; none where no figure
};

struct StatementTable {
  std::string ticker;
  std::string name;
  std::string currency;
  std::vector<StatementTablePeriod> periods;
  std::vector<StatementLine> lines;
  std::string source_url;
  std::vector<std::string> warnings;
};

inline const kova::json::Record<StatementTablePeriod>& json_record(std::type_identity<StatementTablePeriod>) {
  using kova::json::field;
  static const kova::json::Record<StatementTablePeriod> record{"StatementTablePeriod", {
      field<&StatementTablePeriod::period_end>("periodEnd"),
      field<&StatementTablePeriod::fiscal_year>("fiscalYear"),
      field<&StatementTablePeriod::fiscal_quarter>("fiscalQuarter"),
  }};
  return record;
}

inline const kova::json::Record<StatementPoint>& json_record(std::type_identity<StatementPoint>) {
  using kova::json::field;
  static const kova::json::Record<StatementPoint> record{"StatementPoint", {
      field<&StatementPoint::value>("value"),
      field<&StatementPoint::trailing_twelve_months>("trailingTwelveMonths"),
      field<&StatementPoint::year_over_year>("yearOverYear"),
      field<&StatementPoint::share_of_total>("shareOfTotal"),
      field<&StatementPoint::derived>("derived"),
  }};
  return record;
}

inline const kova::json::Record<StatementLine>& json_record(std::type_identity<StatementLine>) {
  using kova::json::field;
  static const kova::json::Record<StatementLine> record{"StatementLine", {
      field<&StatementLine::key>("key"),
      field<&StatementLine::label>("label"),
      field<&StatementLine::depth>("depth"),
      field<&StatementLine::is_subtotal>("isSubtotal"),
      field<&StatementLine::points>("points"),
  }};
  return record;
}

inline const kova::json::Record<StatementTable>& json_record(std::type_identity<StatementTable>) {
  using kova::json::field;
  static const kova::json::Record<StatementTable> record{"StatementTable", {
      field<&StatementTable::ticker>("ticker"),
      field<&StatementTable::name>("name"),
      field<&StatementTable::currency>("currency"),
      field<&StatementTable::periods>("periods"),
      field<&StatementTable::lines>("lines"),
      field<&StatementTable::source_url>("sourceUrl"),
      field<&StatementTable::warnings>("warnings"),
  }};
  return record;
}

}  // namespace kova::domain
