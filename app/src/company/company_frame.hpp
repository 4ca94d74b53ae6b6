// What every company command and loader shares: the ticker check of the commands and the
// cache key of the loaders (provider errors map through provider_error_to_app_error).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace kova::app::company {

// The commands' check: trimmed, 1 to 24 bytes of ASCII letters, digits, "-" and ".";
// InvalidMarketRequest otherwise. The ticker goes on to the loader as given.
std::expected<void, AppError> check_ticker(std::string_view ticker);

// The loaders' key: trimmed (Unicode white space) and ASCII upper-cased; none when empty.
std::optional<std::string> ticker_key(std::string_view ticker);

}  // namespace kova::app::company
