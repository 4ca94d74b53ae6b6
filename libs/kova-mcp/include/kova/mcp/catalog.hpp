// The fixed catalogue of the bridge's 23 tools (name, description, input schema) and the
// server's identity texts.
#pragma once

#include <string_view>

#include "kova/json/value.hpp"

namespace kova::mcp {

inline constexpr std::string_view protocol_version = "2025-06-18";
inline constexpr std::string_view server_name = "kova";
inline constexpr std::string_view server_title = "Kova Zirurur";
extern const std::string_view server_instructions;

// The 23 tools in catalogue order, each {"description", "inputSchema", "name"}; a fresh list.
json::Array tool_catalog();
// The schema of a tool whose one parameter is a required "symbol"; its description is the fixed
// lead followed by the hint.
json::Value symbol_schema(std::string_view hint);

}  // namespace kova::mcp
