// The check of times that callers hand to the order and paper stores.
#pragma once

#include <string>
#include <string_view>

#include "kova/timetext/timetext.hpp"

namespace kova::storage::clock {

// An RFC 3339 date-time with its offset.
inline bool is_rfc3339(std::string_view text) { return timetext::parse_rfc3339(text).has_value(); }

}  // namespace kova::storage::clock
