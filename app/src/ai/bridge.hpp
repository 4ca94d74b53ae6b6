// The AI tool bridge of an application run: the one loopback MCP server, started by the first AI
// session, with the sessions' bearer tokens and the routing of its tool calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/mcp/bridge.hpp"

namespace kova::mcp {
class Server;
}

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

class AiBridge {
 public:
  explicit AiBridge(std::shared_ptr<mcp::Server> server);
  ~AiBridge();
  AiBridge(const AiBridge&) = delete;
  AiBridge& operator=(const AiBridge&) = delete;

  // Closes the listener and every connection; call it on a live runtime.
  void stop();

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>/mcp", what the AI tools are told.
  std::string endpoint() const;

  // A new token for the widget's session; the widget's earlier token stops working.
  std::string register_token(std::string_view widget_id);
  // The widget whose session holds the token, or none.
  std::optional<std::string> find_registered(std::string_view token) const;
  // Withdraws the widget's token (its session stopped, died or was replaced); false when none.
  bool revoke(std::string_view widget_id);
  // Withdraws one token, the widget's later ones left working; false when it was not registered.
  bool revoke_token(std::string_view token);
  // "mcp.json" of the Claude tool: where the bridge is and the session's token.
  std::string claude_mcp_config(std::string_view token) const;

 private:
  std::shared_ptr<mcp::Server> server_;
};

// The running bridge, started first when none runs; concurrent first calls start one. Fails with
// "could not open a loopback port for the AI bridge: " or "could not read the AI bridge port: "
// and the system's text, leaving no bridge behind, so the next call tries again.
async::Task<std::expected<std::shared_ptr<AiBridge>, std::string>> ensure_server(AppState& state);
// The same on a given port (0: the system's choice), for tests of a failed start.
async::Task<std::expected<std::shared_ptr<AiBridge>, std::string>> ensure_server(AppState& state, std::uint16_t port);
// The running bridge, or null before the first start.
std::shared_ptr<AiBridge> running_bridge(const AppState& state);

// A catalogue tool's call for a widget's session: the script tools act on the session's
// conversation, every other tool is a data request of the widget data bridge with the arguments
// unchanged.
async::Task<mcp::ToolOutcome> answer_tool_call(AppState& state, std::string widget_id, std::string tool,
                                               json::Value args);

}  // namespace kova::app::ai
