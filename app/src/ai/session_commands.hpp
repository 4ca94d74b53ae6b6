// Bodies of the session commands: start, send, status, interrupt and stop.
#pragma once

#include <optional>
#include <string>

#include "commands/adapter.hpp"
#include "kova/domain/enums/ai.hpp"
#include "kova/json/read.hpp"

namespace kova::app::ai {

struct AiStartRequest {
  std::string widget_id;
  domain::AiProvider provider = domain::AiProvider::Claude;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> effort;
  std::optional<std::string> conversation_id;
};

struct AiSendRequest {
  std::string widget_id;
  std::string text;
  std::optional<std::string> context;
};

const json::Record<AiStartRequest>& json_record(std::type_identity<AiStartRequest>);
const json::Record<AiSendRequest>& json_record(std::type_identity<AiSendRequest>);

// The prompt of a message: the workspace context block, when there is one, then the message.
std::string build_prompt(std::string_view trimmed_text, const std::optional<std::string>& context);

}  // namespace kova::app::ai

namespace kova::app::commands {

// A start stopped while it runs answers the state of the session it would have been, "stopped".
async::Task<std::expected<JsonText, AppError>> ai_start_session(Context& ctx, const ai::AiStartRequest& request,
                                               const shell::Channel& events);
async::Task<std::expected<JsonText, AppError>> ai_send_message(Context& ctx, const ai::AiSendRequest& request);
async::Task<std::expected<JsonText, AppError>> ai_session_status(Context& ctx, const std::string& widget_id);
async::Task<std::expected<JsonText, AppError>> ai_interrupt(Context& ctx, const std::string& widget_id);
// True when the widget had a session or a start under way, now stopped.
async::Task<std::expected<bool, AppError>> ai_stop_session(Context& ctx, const std::string& widget_id);

}  // namespace kova::app::commands
