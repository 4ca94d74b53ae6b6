// Bodies of the settings commands.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/settings.hpp"

namespace kova::app::commands {

// Both bodies are coroutines that take their arguments by reference, so the context and the input
// must outlive the returned task.
async::Task<Result<JsonText>> load_application_settings(Context& ctx);
async::Task<Result<JsonText>> save_application_settings(Context& ctx,
                                                        const domain::SaveApplicationSettingsInput& input);

}  // namespace kova::app::commands
