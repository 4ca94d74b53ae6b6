// fmt support: a Decimal formats as its canonical text.
#pragma once

#include <fmt/format.h>

#include "kova/decimal/decimal.hpp"

template <>
struct fmt::formatter<kova::Decimal> : fmt::formatter<fmt::string_view> {
  template <typename Context>
  auto format(kova::Decimal value, Context& ctx) const {
    char text[kova::Decimal::kMaxTextSize];
    const std::size_t size = value.write(text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text, size), ctx);
  }
};
