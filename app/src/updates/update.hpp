// Bodies of the update commands.
#pragma once

#include "commands/adapter.hpp"
#include "workspace/workspace_commands.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> check_for_update(Context& ctx);
async::Task<Result<Null>> install_update(Context& ctx, const PrepareShutdownInput& input);

}  // namespace kova::app::commands
