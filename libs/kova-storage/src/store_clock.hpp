// Row stamps of the journal, paper, order and research stores, and the check of caller times.
#pragma once

#include <string>
#include <string_view>

#include "kova/timetext/timetext.hpp"

namespace kova::storage::clock {

// RFC 3339 in UTC with "+00:00".
inline std::string now_text() { return timetext::now_rfc3339(); }

// An RFC 3339 date-time with its offset.
inline bool is_rfc3339(std::string_view text) { return timetext::parse_rfc3339(text).has_value(); }

}  // namespace kova::storage::clock
