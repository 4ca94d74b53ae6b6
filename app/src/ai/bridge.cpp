// The AI tool bridge's start and its tool routing. One bridge serves every AI session of a run;
// it listens until the runtime ends.
#include "ai/bridge.hpp"

#include "ai/scripts.hpp"
#include "ai/sessions.hpp"
#include "core/state.hpp"
#include "core/status_records.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/mcp/server.hpp"
#include "kova/json/writer.hpp"
#include "python/host.hpp"

namespace kova::app::ai {

// Starts the one MCP server of an application run and routes the tool calls that reach it.
// ensure_server goes through the once-cell in the AI session registry, so start_bridge runs while
// no bridge is held, and running_bridge merely looks into that cell. The token methods pass
// straight to the registry in the server's shared state, so AiBridge keeps no copy that could fall
// out of step. A tool call enters through the handler set in start_bridge and leaves through
// answer_tool_call.
AiBridge::AiBridge(std::shared_ptr<mcp::Server> server) : server_(std::move(server)) {}

AiBridge::~AiBridge() = default;

void AiBridge::stop() {
  server_->stop();
}

std::uint16_t AiBridge::port() const noexcept {
  return server_->port();
}

std::string AiBridge::endpoint() const {
  return server_->endpoint();
}

std::string AiBridge::register_token(std::string_view widget_id) {
  return server_->state()->sessions.register_token(widget_id);
}

std::optional<std::string> AiBridge::find_registered(std::string_view token) const {
  return server_->state()->sessions.find_registered(token);
}

bool AiBridge::revoke(std::string_view widget_id) {
  return server_->state()->sessions.revoke(widget_id);
}

bool AiBridge::revoke_token(std::string_view token) {
  return server_->state()->sessions.revoke_token(token);
}

// Built from the inside out, as each object is moved into its parent. The key "kova" names the
// server, and the Claude tool derives tool names such as "mcp__kova__x" from it, so it must match
// the prefix used in claude.cpp.
std::string AiBridge::claude_mcp_config(std::string_view token) const {
  json::Object headers;
  headers.set("Authorization", "Bearer " + std::string(token));
  json::Object kova;
  kova.set("headers", std::move(headers));
  kova.set("type", "http");
  kova.set("url", endpoint());
  json::Object servers;
  servers.set("kova", std::move(kova));
  json::Object config;
  config.set("mcpServers", std::move(servers));
  return json::to_string(json::Value(std::move(config)));
}

async::Task<mcp::ToolOutcome> answer_tool_call(AppState& state, std::string widget_id, std::string tool,
                                               json::Value args) {
  if (is_script_tool(tool)) co_return co_await script_tool(state, std::move(widget_id), std::move(tool), std::move(args));
  co_return co_await python_host::handle_widget_request(state, std::move(tool), std::move(args));
}

namespace {

async::Task<std::expected<std::shared_ptr<AiBridge>, std::string>> start_bridge(AppState& state, std::uint16_t port) {
  auto bridge_state = std::make_shared<mcp::BridgeState>();
  // The handler keeps this bare pointer for as long as the server can call it, so the AppState
  // must outlive the server.
  AppState* app = &state;
  bridge_state->tool_handler = [app](std::string widget_id, std::string tool, json::Value args) {
    return answer_tool_call(*app, std::move(widget_id), std::move(tool), std::move(args));
  };
  bridge_state->version = std::string(application_version);
  // The bridge state is handed over here, so handler and version have to be set before. Needs a
  // current runtime.
  auto server = mcp::Server::start(*async::Runtime::current(), std::move(bridge_state), mcp::ServerOptions{.port = port});
  if (!server) co_return std::unexpected(std::move(server.error()));
  co_return std::make_shared<AiBridge>(std::move(*server));
}

}  // namespace

// The port counts just for the call that starts the bridge; a later call gets the running one,
// whatever port it names.
async::Task<std::expected<std::shared_ptr<AiBridge>, std::string>> ensure_server(AppState& state, std::uint16_t port) {
  auto start = [&state, port] { return start_bridge(state, port); };
  auto started = co_await ai_sessions(state).bridge.get_or_try_init(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return **started;
}

async::Task<std::expected<std::shared_ptr<AiBridge>, std::string>> ensure_server(AppState& state) {
  co_return co_await ensure_server(state, 0);
}

std::shared_ptr<AiBridge> running_bridge(const AppState& state) {
  const AiSessions* sessions = existing_ai_sessions(state);
  // Both the registry and the bridge in it may be absent; looking creates neither.
  const auto* held = sessions ? sessions->bridge.get() : nullptr;
  return held ? *held : nullptr;
}

}  // namespace kova::app::ai
