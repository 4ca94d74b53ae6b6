// Wrapper of install_update: reads the page's workspace and settings (as prepare_shutdown does)
// for the graceful shutdown.
#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/shutdown.hpp"
#include "kova/app/state.hpp"
#include "kova/app/update_commands.hpp"
#include "kova/app/workspace_commands.hpp"
#include "kova/domain/settings.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::app::commands {

void install_update(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto input = read_input<PrepareShutdownInput>(call);
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  AppState& state = *env.state;
  auto graceful = [&]() -> std::expected<void, CommandError> {
    auto saved = graceful_shutdown(
        state,
        [&](storage::Store& store) {
          return storage::workspace::save_settings_and_workspace(store, input->settings, input->workspace);
        },
        [](std::function<void()> work) { work(); });  // this task's own thread is the blocking one
    if (!saved) return std::unexpected(saved.error());
    return {};
  };
  // The restart does not return when the new version starts; when it does return, the hand-off failed.
  bool restart_failed = false;
  auto restart = [&](const updater::Updater& u) {
    restart_installed_version(u);
    restart_failed = true;
  };
  auto done = app::install_update(state, default_update_deps(env.state->config().endpoints), graceful, restart);
  if (restart_failed) {
    call.reply.error(command_error_json(app_error_to_command_error(AppError(AppErrorKind::UpdateHandoffFailed))));
    return;
  }
  if (!done) {
    call.reply.error(command_error_json(done.error()));
    return;
  }
  call.reply.ok("null");
}

}  // namespace kova::app::commands
