// Bodies of check_for_update and install_update: the install reads the page's workspace and
// settings with prepare_shutdown's reader and runs the same graceful shutdown.
#include "updates/update.hpp"

#include "workspace/workspace.hpp"
#include "core/state.hpp"
#include "core/status_records.hpp"
#include "updates/update_commands.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> check_for_update(Context& ctx) {
  const UpdateDeps deps = default_update_deps(ctx.state().config().endpoints);
  auto offer = co_await app::check_for_update(deps);
  if (!offer) co_return std::unexpected(app_error_to_command_error(offer.error()));
  co_return JsonText{update_notes_json(*offer)};
}

async::Task<Result<Null>> install_update(Context& ctx, const PrepareShutdownInput& input) {
  AppState& state = ctx.state();
  GracefulShutdownStep graceful = [&state, &input]() -> async::Task<std::expected<void, CommandError>> {
    auto saved = co_await graceful_shutdown_with(state, input);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::expected<void, CommandError>{};
  };
  // The restart does not return when the new version starts; when it does return, the hand-off failed.
  bool restart_failed = false;
  RestartStep restart = [&restart_failed](const updater::Updater& u) {
    restart_installed_version(u);
    restart_failed = true;
  };
  const UpdateDeps deps = default_update_deps(state.config().endpoints);
  auto done = co_await app::install_update(deps, std::move(graceful), std::move(restart));
  if (restart_failed) co_return std::unexpected(app_error_to_command_error(AppErrorKind::UpdateHandoffFailed));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Null{};
}

}  // namespace kova::app::commands
