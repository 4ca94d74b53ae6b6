// Enumerations of option chains, flows and surfaces (table: options.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/options.def"
#include "kova/domain/enums/define.inc"

namespace kova::domain {

// Capitalised display name, used where a feature shows the member rather than writing it.
constexpr std::string_view display_name(OptionContractSide value) noexcept {
  return value == OptionContractSide::Call ? "Call" : "Put";
}

}  // namespace kova::domain
