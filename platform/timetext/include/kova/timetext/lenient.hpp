// The general readers behind parse_rfc3339 and parse_date, without their fast paths for the fixed
// shapes; the tests hold the fast paths to them.
#pragma once

#include "kova/timetext/timetext.hpp"

namespace kova::timetext::detail {

std::expected<Instant, ParseError> parse_rfc3339_lenient(std::string_view text) noexcept;
std::expected<std::chrono::year_month_day, ParseError> parse_date_lenient(std::string_view text) noexcept;

}  // namespace kova::timetext::detail
