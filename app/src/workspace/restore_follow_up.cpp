// What a committed backup restore does to the running services beyond the price hub: the
// follow-ups of a settings save.
#include "settings/settings_commands.hpp"
#include "core/state.hpp"
#include "options/option_quote_feed.hpp"
#include "workspace/workspace_commands.hpp"
#include "kova/async/task.hpp"

namespace kova::app {

std::expected<void, CommandError> restore_follow_up(AppState& state,
                                                    const std::optional<domain::ApplicationSettings>& previous,
                                                    const domain::ApplicationSettings& restored,
                                                    const std::function<void(std::function<void()>)>& spawn) {
  if (previous && previous->options != restored.options) {
    // The restore is committed already; a broken feed lock is still reported.
    if (auto reset = reset_option_quote_feed(state); !reset)
      return std::unexpected(app_error_to_command_error(reset.error()));
  }
  spawn([&state] { start_telegram_tier_if_enabled(state); });
  return {};
}

}  // namespace kova::app
