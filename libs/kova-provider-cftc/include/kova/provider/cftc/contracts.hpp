// The followed futures contracts: the regulator's contract market code, the symbol the UI
// shows, the name and the sector. Queries name only these codes, never request text.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kova/domain/enums/calendars.hpp"

namespace kova::provider::cftc {

struct FollowedContract {
  std::string_view code;
  std::string_view display_symbol;
  std::string_view name;
  domain::CotSector sector;
};

// In sector order, then as the UI lists them.
std::span<const FollowedContract> followed_contracts() noexcept;

// By display symbol, trimmed and compared ignoring ASCII case; none for a blank or unknown one.
const FollowedContract* find_by_symbol(std::string_view display_symbol) noexcept;
// By contract market code, exactly.
const FollowedContract* find_by_code(std::string_view code) noexcept;

}  // namespace kova::provider::cftc
