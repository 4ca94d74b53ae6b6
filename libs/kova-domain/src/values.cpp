// Value rules for exact decimals, currency codes and canonical instrument identifiers.
#include "kova/domain/values.hpp"

#include "kova/decimal/checked.hpp"
#include "kova/text/utf8.hpp"

namespace kova::domain {

std::string_view fmt_domain_error(DomainError error) noexcept {
  switch (error) {
    case DomainError::InvalidDecimal:
      return "invalid decimal value";
    case DomainError::InvalidCurrency:
      return "invalid ISO currency code";
    case DomainError::InvalidInstrumentId:
      return "invalid canonical instrument identifier";
    case DomainError::CurrencyMismatch:
      return "prices use different currencies";
    case DomainError::InvalidContractMultiplier:
      return "contract multiplier must be positive";
  }
  return "invalid decimal value";
}

std::expected<Decimal, DomainError> parse_decimal(std::string_view text) noexcept {
  if (auto plain = Decimal::parse(text)) return *plain;
  if (text.find_first_of("eE") != std::string_view::npos) {
    if (auto scientific = Decimal::parse_scientific(text)) return *scientific;
  }
  return std::unexpected(DomainError::InvalidDecimal);
}

std::optional<Decimal> decimal_from_f64(double value) noexcept { return Decimal::from_f64(value); }

std::string decimal_to_plain_string(Decimal value) { return value.to_plain_string(); }

std::string fmt_decimal(Decimal value) { return value.to_string(); }

bool threshold_reached(bool at_or_below, Decimal value, Decimal threshold) noexcept {
  return at_or_below ? value <= threshold : value >= threshold;
}

std::expected<std::string, DomainError> parse_currency_code(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.size() != 3) return std::unexpected(DomainError::InvalidCurrency);
  std::string code(trimmed);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::unexpected(DomainError::InvalidCurrency);
  }
  return code;
}

std::expected<std::string, DomainError> parse_instrument_id(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxInstrumentIdLength) {
    return std::unexpected(DomainError::InvalidInstrumentId);
  }
  for (char c : trimmed) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == ':' || c == '_';
    if (!allowed) return std::unexpected(DomainError::InvalidInstrumentId);
  }
  return std::string(trimmed);
}

std::expected<PositionValuation, ValuationRefusal> value_position(const Price& average, const Price& mark,
                                                                  Decimal quantity, Decimal multiplier) {
  if (average.currency != mark.currency) return std::unexpected(ValuationRefusal::CurrencyMismatch);
  if (!multiplier.is_positive()) return std::unexpected(ValuationRefusal::InvalidMultiplier);
  // Figures beyond the decimal range make no valuation: the caller shows the position unvalued.
  const CheckedDecimal cost_basis = CheckedDecimal(quantity) * average.value * multiplier;
  const CheckedDecimal market_value = CheckedDecimal(quantity) * mark.value * multiplier;
  const CheckedDecimal unrealized = (CheckedDecimal(mark.value) - average.value) * quantity * multiplier;
  if (!cost_basis || !market_value || !unrealized) return std::unexpected(ValuationRefusal::OutOfRange);
  PositionValuation v;
  v.cost_basis = *cost_basis;
  v.market_value = *market_value;
  v.unrealized = *unrealized;
  if (!v.cost_basis.is_zero()) {
    if (v.unrealized.is_zero()) {
      v.unrealized_percent = Decimal::zero();
    } else {
      // A share beyond the decimal range (a cost basis near zero) is not shown.
      v.unrealized_percent = (CheckedDecimal(v.unrealized) / v.cost_basis.abs() * Decimal(100)).optional();
    }
  }
  return v;
}

}  // namespace kova::domain
