// ICU's C++ API, called directly: what the table's answers are held against.
#pragma once

#include <string>
#include <string_view>

namespace kova::libicu::yardstick {

std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
bool has_binary_property(char32_t c, int property);
int char_type(char32_t c);

}  // namespace kova::libicu::yardstick
