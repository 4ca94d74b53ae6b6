// Diagnostic names of the domain's enumerations: the member's declared PascalCase name
// (ProviderId yFinance is YFinance), where the JSON form is camelCase.
#pragma once

#include <cstddef>
#include <string_view>

#include "kova/domain/domain_error.hpp"
#include "kova/domain/enums.hpp"

namespace kova::app {

namespace enum_diagnostic_tables {
#define KOVA_ENUM_BEGIN(E) inline constexpr std::string_view E[] = {
#define KOVA_ENUM_VALUE(member, text) #member,
#define KOVA_ENUM_END(E) \
  }                      \
  ;
#include "kova/domain/enums.def"
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END
}  // namespace enum_diagnostic_tables

// One overload per registered enumeration: diagnostic_name(domain::ProviderId::YFinance) is "YFinance".
#define KOVA_ENUM_BEGIN(E)                                                           \
  constexpr std::string_view diagnostic_name(domain::E value) noexcept {            \
    return enum_diagnostic_tables::E[static_cast<std::size_t>(value)];               \
  }
#define KOVA_ENUM_VALUE(member, text)
#define KOVA_ENUM_END(E)
#include "kova/domain/enums.def"
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END

constexpr std::string_view diagnostic_name(domain::DomainError error) noexcept {
  switch (error) {
    case domain::DomainError::InvalidDecimal: return "InvalidDecimal";
    case domain::DomainError::InvalidCurrency: return "InvalidCurrency";
    case domain::DomainError::InvalidInstrumentId: return "InvalidInstrumentId";
    case domain::DomainError::CurrencyMismatch: return "CurrencyMismatch";
    case domain::DomainError::InvalidContractMultiplier: return "InvalidContractMultiplier";
  }
  return "InvalidDecimal";
}

}  // namespace kova::app
