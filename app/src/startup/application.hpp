// Bodies of the application's own commands: bootstrap, get_health, open_external_url.
#pragma once

#include "commands/adapter.hpp"

namespace kova::app::commands {

Result<JsonText> bootstrap(Context& ctx);
// Its debug record comes before any check.
void bootstrap_started(shell::Invocation& call);
Result<JsonText> get_health(Context& ctx);
// A task: the handler's start is waited for off every other command's way.
async::Task<Result<Null>> open_external_url(Context& ctx, const std::string& url);

}  // namespace kova::app::commands
