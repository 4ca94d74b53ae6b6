// The shape of a YouTube channel handle.
#pragma once

#include <string_view>

namespace kova::domain {

// One optional leading "@", then 3 to 30 characters, each an ASCII letter, digit, "-", "." or
// "_". The text is not trimmed.
constexpr bool valid_youtube_handle(std::string_view handle) noexcept {
  if (!handle.empty() && handle.front() == '@') handle.remove_prefix(1);
  if (handle.size() < 3 || handle.size() > 30) return false;
  for (const char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kova::domain
