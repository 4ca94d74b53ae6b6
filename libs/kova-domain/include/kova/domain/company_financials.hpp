// A company's three financial statements, annual and quarterly, with the JSON form (keys in
// declared order; the values of a period in ascending byte order of their keys).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// One period of a statement: a line without a figure has no entry.
struct StatementPeriod {
  Date period_end{};
  std::map<std::string, Decimal> values;
};

// Both lists newest period end first.
struct CompanyStatement {
  std::vector<StatementPeriod> annual;
  std::vector<StatementPeriod> quarterly;
};

struct CompanyFinancials {
  std::string ticker;
  std::string name;
  std::uint8_t fiscal_year_end_month = 12;
  CompanyStatement income;
  CompanyStatement balance;
  CompanyStatement cashflow;
  std::vector<std::string> warnings;
};

const kova::json::Record<StatementPeriod>& json_record(std::type_identity<StatementPeriod>);
const kova::json::Record<CompanyStatement>& json_record(std::type_identity<CompanyStatement>);
const kova::json::Record<CompanyFinancials>& json_record(std::type_identity<CompanyFinancials>);

}  // namespace kova::domain
