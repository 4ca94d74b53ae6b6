// Small readers shared by the stores of this module.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "kova/storage/storage_error.hpp"

namespace kova::storage {

inline std::unexpected<StorageError> refuse(StorageErrorKind kind) { return std::unexpected(StorageError(kind)); }

// Counts read back as unsigned 32-bit, saturating at the top (and 0 below zero).
inline std::uint32_t saturated_count(std::int64_t value) {
  if (value < 0) return 0;
  if (value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// An optional "+" or "-" and decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> parse_trade_key(std::string_view text);

}  // namespace kova::storage
