// Row stamps of the journal, paper, order and research stores, and the check of caller times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kova::storage::clock {

// RFC 3339 in UTC with "+00:00"; the fraction as 3, 6 or 9 digits, or none on a whole second.
std::string time_text(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string now_text();

// An RFC 3339 date-time with its offset ("T", "t" or a blank between date and time; "Z", "z"
// or a signed hh:mm offset).
bool is_rfc3339(std::string_view text);

}  // namespace kova::storage::clock
