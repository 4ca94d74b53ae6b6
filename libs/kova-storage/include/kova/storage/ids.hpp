// Record ids that the store hands out: a prefix, "-" and 16 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace kova::storage {

// A fresh id such as "note-3f9a0c1d2e4b5a6f": the current time in nanoseconds and a
// process-wide counter, hashed, so that two ids made in the same nanosecond differ.
std::string make_id(std::string_view prefix);

}  // namespace kova::storage
