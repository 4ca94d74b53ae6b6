// The one error of the domain value rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace kova::domain {

enum class DomainError : std::uint8_t {
  InvalidDecimal,             // a text the decimal text rule refuses
  InvalidCurrency,            // not three letters A to Z after trimming and upper-casing
  InvalidInstrumentId,        // not 1 to 160 allowed characters after trimming
  CurrencyMismatch,           // position valuation with prices in two currencies
  InvalidContractMultiplier,  // position valuation with a multiplier of zero or below
};

// The variant's display text, shown alone wherever the error becomes a message.
std::string_view fmt_domain_error(DomainError error) noexcept;
inline std::string_view to_string(DomainError error) noexcept { return fmt_domain_error(error); }

}  // namespace kova::domain
