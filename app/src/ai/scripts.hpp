// The bridge's script tools (writeScript, runScript, installPackage) on the conversation open in
// a widget's AI session.
#pragma once

#include <string>
#include <string_view>

#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/mcp/bridge.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

bool is_script_tool(std::string_view tool);

async::Task<mcp::ToolOutcome> script_tool(AppState& state, std::string widget_id, std::string tool, json::Value args);

}  // namespace kova::app::ai
