// Small pieces every order file uses: the log targets, times as UTC text, stored decimal texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/values.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::orders {

inline constexpr std::string_view kOrdersTarget = "kova.orders";
inline constexpr std::string_view kIbkrOrdersTarget = "kova.orders.ibkr";

// RFC 3339 in UTC with "+00:00".
inline std::string utc_text(timetext::Instant at) { return timetext::format_rfc3339(at, timetext::Offset::PlusZero); }

// A stored decimal text read back; none when absent or unreadable.
inline std::optional<Decimal> stored_decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = domain::parse_decimal(*text);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace kova::app::orders
