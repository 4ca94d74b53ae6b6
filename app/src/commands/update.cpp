// Wrapper of install_update: reads the page's workspace and settings for the graceful shutdown.
#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/shutdown.hpp"
#include "kova/app/state.hpp"
#include "kova/app/update_commands.hpp"
#include "kova/domain/settings.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::app::commands {

namespace {

// The argument "input" of install_update: what the graceful shutdown saves.
struct UpdateShutdownInput {
  storage::workspace::WorkspaceDocument workspace;
  domain::ApplicationSettings settings;
};

const json::Record<UpdateShutdownInput>& json_record(std::type_identity<UpdateShutdownInput>) {
  using json::field;
  static const json::Record<UpdateShutdownInput> r{"PrepareShutdownInput",
                                                   {
                                                       field<&UpdateShutdownInput::workspace>("workspace"),
                                                       field<&UpdateShutdownInput::settings>("settings"),
                                                   }};
  return r;
}

}  // namespace

void install_update(const CommandEnv& env, shell::Invocation& call) {
  if (env.state == nullptr) {
    call.reply.error_text("state not managed for field `state` on command `" + call.command +
                          "`. You must call `.manage()` before using this command");
    return;
  }
  auto value = argument(call, "input");
  if (!value) {
    call.reply.error_text(value.error());
    return;
  }
  auto input = json::read<UpdateShutdownInput>(**value);
  if (!input) {
    call.reply.error_text(invalid_args_text(call.command, "input", input.error().text()));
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
  auto done = app::install_update(state, default_update_deps(), graceful, restart);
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
