// The symbol key of a chart drawing set, and the empty JSON-array text that stands for a
// missing list of a stored AI message.
#pragma once

#include <string_view>

namespace kova::domain {

// "equity:" or "crypto:" (the first colon at byte 6) and a symbol of 1 to 32 characters, each
// A-Z, 0-9, "-", ".", "/", "=" or "^".
constexpr bool valid_drawing_symbol_key(std::string_view key) noexcept {
  if (key.size() < 8 || key[6] != ':') return false;
  const std::string_view word = key.substr(0, 6);
  if (word != "equity" && word != "crypto") return false;
  const std::string_view symbol = key.substr(7);
  if (symbol.empty() || symbol.size() > 32) return false;
  for (char c : symbol) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                    c == '=' || c == '^';
    if (!ok) return false;
  }
  return true;
}

// "[]"
constexpr std::string_view default_json_array_text() noexcept { return "[]"; }

}  // namespace kova::domain
