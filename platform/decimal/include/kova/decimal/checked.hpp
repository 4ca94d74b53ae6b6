// Arithmetic on figures from outside: each step is checked, and the first failure (overflow,
// division by zero) is carried to the end instead of stopping the program.
#pragma once

#include <expected>
#include <optional>

#include "kova/decimal/decimal.hpp"

namespace kova {

// CheckedDecimal(q) * price * multiplier - fees is either the exact figure or why it could not
// be formed. The operators take a plain Decimal on either side; two plain Decimals never meet an
// operator (Decimal has none outside the bounded sources).
class CheckedDecimal {
 public:
  CheckedDecimal(Decimal value) noexcept : value_(value) {}  // NOLINT: implicit by design
  CheckedDecimal(std::expected<Decimal, DecimalError> value) noexcept : value_(value) {}  // NOLINT

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return value_.has_value(); }
  // Only when has_value().
  Decimal operator*() const noexcept { return *value_; }
  DecimalError error() const noexcept { return value_.error(); }
  const std::expected<Decimal, DecimalError>& result() const noexcept { return value_; }
  std::optional<Decimal> optional() const noexcept {
    return value_ ? std::optional<Decimal>(*value_) : std::nullopt;
  }
  Decimal value_or(Decimal fallback) const noexcept { return value_ ? *value_ : fallback; }
  CheckedDecimal round_dp(unsigned dp, RoundingMode mode = RoundingMode::HalfEven) const noexcept {
    return value_ ? CheckedDecimal(value_->round_dp(dp, mode)) : *this;
  }
  CheckedDecimal abs() const noexcept { return value_ ? CheckedDecimal(value_->abs()) : *this; }

  friend CheckedDecimal operator-(CheckedDecimal a) noexcept { return a ? CheckedDecimal(-*a.value_) : a; }
  friend CheckedDecimal operator+(CheckedDecimal a, CheckedDecimal b) noexcept {
    return a.step(b, &Decimal::checked_add);
  }
  friend CheckedDecimal operator-(CheckedDecimal a, CheckedDecimal b) noexcept {
    return a.step(b, &Decimal::checked_sub);
  }
  friend CheckedDecimal operator*(CheckedDecimal a, CheckedDecimal b) noexcept {
    return a.step(b, &Decimal::checked_mul);
  }
  friend CheckedDecimal operator/(CheckedDecimal a, CheckedDecimal b) noexcept {
    return a.step(b, &Decimal::checked_div);
  }
  CheckedDecimal& operator+=(CheckedDecimal b) noexcept { return *this = *this + b; }
  CheckedDecimal& operator-=(CheckedDecimal b) noexcept { return *this = *this - b; }
  CheckedDecimal& operator*=(CheckedDecimal b) noexcept { return *this = *this * b; }
  CheckedDecimal& operator/=(CheckedDecimal b) noexcept { return *this = *this / b; }

 private:
  using Step = std::expected<Decimal, DecimalError> (Decimal::*)(Decimal) const noexcept;
  CheckedDecimal step(CheckedDecimal b, Step op) const noexcept {
    if (!value_) return *this;
    if (!b.value_) return b;
    return ((*value_).*op)(*b.value_);
  }

  std::expected<Decimal, DecimalError> value_;
};

}  // namespace kova
