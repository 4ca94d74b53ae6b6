// Diagnostic names of the domain's enumerations: the member's declared PascalCase name
// (ProviderId yFinance is YFinance), where the JSON form is camelCase.
#pragma once

#include <cstddef>
#include <string_view>

#include "kova/domain/domain_error.hpp"
#include "kova/domain/enum_traits.hpp"

namespace kova::app {

// Every registered enumeration: diagnostic_name(domain::ProviderId::YFinance) is "YFinance".
// The caller includes the enumeration's own feature header.
template <domain::RegisteredEnum E>
constexpr std::string_view diagnostic_name(E value) noexcept {
  return domain::member_name(value);
}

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
