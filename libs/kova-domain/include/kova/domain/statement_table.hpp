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

const kova::json::Record<StatementTablePeriod>& json_record(std::type_identity<StatementTablePeriod>);
const kova::json::Record<StatementPoint>& json_record(std::type_identity<StatementPoint>);
const kova::json::Record<StatementLine>& json_record(std::type_identity<StatementLine>);
const kova::json::Record<StatementTable>& json_record(std::type_identity<StatementTable>);

}  // namespace kova::domain
