// Bodies of the commands that change a tool on this machine: install and sign-out.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/enums/ai.hpp"

namespace kova::process {
class GroupTracker;
}

namespace kova::app::ai {

// The installer's argv: npm itself (found on PATH) with the provider's install words.
std::vector<std::string> install_arguments(domain::AiProvider provider);

// Runs the installer up to the limit; the failure text is the user's. A run past the limit is
// ended with its whole process group.
async::Task<std::expected<void, std::string>> run_installer(domain::AiProvider provider, process::GroupTracker* tracker,
                                                            std::chrono::nanoseconds limit);

}  // namespace kova::app::ai

namespace kova::app::commands {

async::Task<std::expected<JsonText, AppError>> ai_install_provider(Context& ctx, const domain::AiProvider& provider);
async::Task<std::expected<JsonText, AppError>> ai_logout(Context& ctx, const domain::AiProvider& provider);

}  // namespace kova::app::commands
