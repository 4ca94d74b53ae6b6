// What a committed backup restore does to the running services beyond the price hub: it
// publishes the restore, which its followers take up as they take up a settings save.
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "workspace/workspace_commands.hpp"
#include "kova/async/task.hpp"

namespace kova::app {

std::expected<void, CommandError> restore_follow_up(AppState& state,
                                                    const std::optional<domain::ApplicationSettings>& previous,
                                                    const domain::ApplicationSettings& restored,
                                                    const std::function<void(std::function<void()>)>& spawn) {
  const WorkspaceRestored notice{previous ? &*previous : nullptr, restored, spawn};
  // The restore is committed already; a follow-up that fails (a broken feed lock) is still reported.
  if (auto followed = state.notices().publish(state, notice); !followed)
    return std::unexpected(app_error_to_command_error(followed.error()));
  return {};
}

}  // namespace kova::app
