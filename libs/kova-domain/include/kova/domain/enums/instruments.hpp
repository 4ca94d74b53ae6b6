// Enumerations of instruments, prices and bars (table: instruments.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/instruments.def"
#include "kova/domain/enums/define.inc"

namespace kova::domain {

// Capitalised display name, used where a feature shows the member rather than writing it.
constexpr std::string_view display_name(AssetClass value) noexcept {
  constexpr std::string_view names[] = {"Equity", "Etf",    "Index",  "Currency", "Commodity",
                                        "Future", "Bond",   "Crypto", "Option"};
  return names[static_cast<std::size_t>(value)];
}

}  // namespace kova::domain
