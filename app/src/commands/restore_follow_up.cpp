// What a committed backup restore does to the running services, beyond the price hub.
#include "kova/app/state.hpp"
#include "kova/app/workspace_commands.hpp"

namespace kova::app {

std::expected<void, CommandError> restore_follow_up(AppState&, const std::optional<domain::ApplicationSettings>&,
                                                    const domain::ApplicationSettings&) {
  // The price hub is stopped by the caller; the services that follow single preferences read
  // the restored document on their next start.
  return {};
}

}  // namespace kova::app
