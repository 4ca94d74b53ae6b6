// The market request checks: pure, run before any provider, cache or store is touched, and
// answering only InvalidMarketRequest (never which rule failed).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "kova/domain/chart_data.hpp"
#include "kova/domain/instrument.hpp"

namespace kova::app {

// 1 to 40 bytes of ASCII letters, digits and "-" "." "/" ":" "_".
bool valid_market_symbol(std::string_view text) noexcept;
// No code point below U+0020 nor in U+007F to U+009F; malformed UTF-8 fails too.
bool printable_text(std::string_view text) noexcept;
// 1 to 40 bytes of a-z and "_".
bool valid_dataset_identifier(std::string_view text) noexcept;

// Asset class not bond nor option; symbol and provider symbol; display name 1 to 200 bytes of
// printable text; multiplier above zero; exchange at most 80 bytes of printable text; dataset.
std::expected<void, AppError> validate_instrument_request(const domain::Instrument& instrument,
                                                          std::string_view provider_symbol,
                                                          const std::optional<std::string>& provider_dataset);

// The primary's instrument check; at most 8 comparisons, 8 macro targets and 4 expressions;
// comparison and macro ids 1 to 64 bytes and unique across both lists; each comparison's
// instrument check; macro series ids 1 to 20 bytes.
std::expected<void, AppError> validate_comparisons_request(const domain::ChartComparisonsRequest& request);

}  // namespace kova::app
