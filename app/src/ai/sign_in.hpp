// Driving the tools' own sign-in and sign-out: the Codex browser sign-in watched to its end, the
// Claude sign-in whose code the user pastes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/adapter.hpp"
#include "kova/domain/enums/ai.hpp"

namespace kova::app::ai {

// The first "https://" address of the text (else the first "http://" one), up to white space
// or "…"; none without either.
std::optional<std::string> find_sign_in_address(std::string_view text);

}  // namespace kova::app::ai

namespace kova::app::commands {

// True once the sign-in runs; false when it was cancelled (by a cancel, a later sign-in of the
// tool or the shutdown) while its program started.
async::Task<std::expected<bool, AppError>> ai_begin_login(Context& ctx, const domain::AiProvider& provider,
                                                          const shell::Channel& events);
async::Task<std::expected<bool, AppError>> ai_cancel_login(Context& ctx, const domain::AiProvider& provider);
async::Task<std::expected<JsonText, AppError>> ai_submit_login_code(Context& ctx, const domain::AiProvider& provider,
                                                                    const std::string& code);

}  // namespace kova::app::commands
