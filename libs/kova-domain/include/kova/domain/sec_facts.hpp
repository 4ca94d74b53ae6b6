// What the SEC company-facts and segment readers deliver: statement periods per line key,
// revenue facts per product member, and the members of the filing's product presentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"

namespace kova::domain {

// One reporting period: its end date and the value of each line it carries.
struct FactPeriod {
  Date period_end{};
  std::map<std::string, Decimal> values;
};

// Every list newest period end first.
struct CompanyFacts {
  std::string cik;
  std::string entity_name;
  std::vector<FactPeriod> income_quarterly;
  std::vector<FactPeriod> income_annual;
  std::vector<FactPeriod> balance_quarterly;
  std::vector<FactPeriod> balance_annual;
  std::vector<FactPeriod> cash_flow_quarterly;
  std::vector<FactPeriod> cash_flow_annual;
};

// One revenue amount reported for one product-or-service member.
struct RevenueFact {
  std::string member;
  std::string unit_ref;
  Decimal value;
  std::size_t dimension_count = 1;  // explicit members of the fact's context; fewer is preferred
  Date period_start{};
  Date period_end{};
};

// A member of the product presentation; `parent` only when the parent is itself listed.
struct PresentationMember {
  std::string member;
  std::optional<std::string> parent;
  std::int64_t order = 0;
};

}  // namespace kova::domain

namespace kova::domain {

// The display label of a product member the filing gives no label: a trailing "Member" once,
// then trailing "Revenue"s and "Segment"s dropped, and the camel-case name cut into words
// ("CloudServicesRevenueMember" gives "Cloud Services"). Letter case is read by ASCII.
std::string member_display_name(std::string_view name);

}  // namespace kova::domain
