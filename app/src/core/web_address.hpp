// The Unicode white space trim of the texts the UI hands over (links, keys, ids).
#pragma once

#include <string_view>

namespace kova::app {

// Unicode White_Space removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kova::app
