// Enumerations of company pages: estimates, quote types, dividends, ownership (table: company.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/company.def"
#include "kova/domain/enums/define.inc"

namespace kova::domain {

// Capitalised display name, used where a feature shows the member rather than writing it.
constexpr std::string_view display_name(CompanyQuoteType value) noexcept {
  constexpr std::string_view names[] = {"Equity",         "Etf",    "Fund", "Index", "Currency",
                                        "Cryptocurrency", "Future", "Other"};
  return names[static_cast<std::size_t>(value)];
}

}  // namespace kova::domain
