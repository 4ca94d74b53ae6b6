// The bytes of outside text as UTF-8: each invalid sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kova::provider::x {

std::string to_valid_utf8(std::string_view bytes);

}  // namespace kova::provider::x
