// The bridge's script tools. No AI session keeps a conversation open yet, so every call is
// answered as one without a conversation.
#include "ai/scripts.hpp"

#include "kova/async/task.hpp"

namespace kova::app::ai {

bool is_script_tool(std::string_view tool) {
  return tool == "writeScript" || tool == "runScript" || tool == "installPackage";
}

async::Task<mcp::ToolOutcome> script_tool(AppState& state, std::string widget_id, std::string tool, json::Value args) {
  (void)state;
  (void)widget_id;
  (void)tool;
  (void)args;
  co_return std::unexpected(std::string("no conversation is open for this session"));
}

}  // namespace kova::app::ai
