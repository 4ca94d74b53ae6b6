// Standard Base64 (RFC 4648, with padding, no line breaks).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kova::provider {

std::string base64_encode(std::span<const std::byte> bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace kova::provider
