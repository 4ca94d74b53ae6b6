// The text forms in which the store writes times (and the helpers that stamp rows).
#pragma once

#include <chrono>
#include <string>

namespace kova::storage {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "+00:00": no fraction on a whole second, else 3, 6 or 9 digits (the
// fewest that hold it exactly). All such texts sort as text in time order.
std::string time_text(Instant instant);

// The current time from the system clock in that form: the stamp of a row being saved.
std::string now_text();

}  // namespace kova::storage
