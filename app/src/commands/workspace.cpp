// Wrappers of the workspace, chart drawing, backup and shutdown-save commands.
#include <thread>

#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/shutdown.hpp"
#include "kova/app/state.hpp"
#include "kova/app/workspace_commands.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::app::commands {

namespace {

// Answers the workspace, drawing, backup and shutdown calls by handing their input to the app
// layer. with_input is the common path: it checks the state, reads "input" as the wanted type,
// runs the body and passes the result to reply, which sends JSON text or a command error. A step
// that fails answers the call itself and ends the wrapper, so a call gets one answer. The bodies
// run on the calling thread; restore_backup also hands its follow-up a spawner for work that
// outlives the command.
bool require_state(const CommandEnv& env, const shell::Invocation& call) {
  if (env.state != nullptr) return true;
  call.reply.error_text("state not managed for field `state` on command `" + call.command +
                        "`. You must call `.manage()` before using this command");
  return false;
}

// Reads in two stages, and either failure comes back as plain text for the caller to send: an
// error from argument is passed on as it is, and a value that does not fit R gets a text that
// names the command.
template <class R>
std::expected<R, std::string> read_input(const shell::Invocation& call) {
  auto v = argument(call, "input");
  if (!v) return std::unexpected(v.error());
  auto record = json::read<R>(**v);
  if (!record) return std::unexpected(invalid_args_text(call.command, "input", record.error().text()));
  return std::move(*record);
}

// Takes the result by value so that the JSON text can be moved into the answer.
void reply(const shell::Invocation& call, std::expected<std::string, CommandError> result) {
  if (result) {
    call.reply.ok(std::move(*result));
  } else {
    call.reply.error(command_error_json(result.error()));
  }
}

// Reads "input" as R and runs body with it, or answers the argument error.
template <class R, class Body>
void with_input(const CommandEnv& env, shell::Invocation& call, Body&& body) {
  if (!require_state(env, call)) return;
  auto input = read_input<R>(call);
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  // Task commands run on threads of their own, never on a runtime worker: the store work may
  // run in place.
  reply(call, body(*env.state, *input));
}

}  // namespace

void load_workspace(const CommandEnv& env, shell::Invocation& call) {
  // This command takes no input, so with_input does not fit and the state check is made here,
  // before env.state is dereferenced.
  if (!require_state(env, call)) return;
  reply(call, app::load_workspace(*env.state, run_store_work_in_place));
}

void save_workspace(const CommandEnv& env, shell::Invocation& call) {
  with_input<SaveWorkspaceInput>(env, call, [](AppState& state, const SaveWorkspaceInput& input) {
    return app::save_workspace(state, input, run_store_work_in_place);
  });
}

void load_chart_drawings(const CommandEnv& env, shell::Invocation& call) {
  with_input<LoadChartDrawingsInput>(env, call, [](AppState& state, const LoadChartDrawingsInput& input) {
    return app::load_chart_drawings(state, input, run_store_work_in_place);
  });
}

void save_chart_drawings(const CommandEnv& env, shell::Invocation& call) {
  with_input<SaveChartDrawingsInput>(env, call, [](AppState& state, const SaveChartDrawingsInput& input) {
    return app::save_chart_drawings(state, input, run_store_work_in_place);
  });
}

void create_backup(const CommandEnv& env, shell::Invocation& call) {
  with_input<CreateBackupInput>(env, call, [](AppState& state, const CreateBackupInput& input) {
    return app::create_backup(state, input, run_store_work_in_place);
  });
}

// The news hook outlives the command: a thread of its own unless the environment gives a spawner.
void spawn_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void restore_backup(const CommandEnv& env, shell::Invocation& call) {
  const std::function<void(std::function<void()>)> spawn =
      env.spawn_detached ? env.spawn_detached : std::function<void(std::function<void()>)>(&spawn_detached);
  // Holds spawn by reference, so the follow-up may only be used while this frame lives and must
  // not be kept past the command.
  const RestoreFollowUp follow_up = [&spawn](AppState& state, const std::optional<domain::ApplicationSettings>& previous,
                                             const domain::ApplicationSettings& restored) {
    return restore_follow_up(state, previous, restored, spawn);
  };
  with_input<RestoreBackupInput>(env, call, [&](AppState& state, const RestoreBackupInput& input) {
    return app::restore_backup(state, input, run_store_work_in_place, follow_up);
  });
}

void prepare_shutdown(const CommandEnv& env, shell::Invocation& call) {
  with_input<PrepareShutdownInput>(env, call, [](AppState& state, const PrepareShutdownInput& input) {
    // Captures input by reference, which holds because in_place runs the work at once on this
    // thread, while with_input still owns the input.
    const SaveStateFn save = [&](storage::Store& store) {
      return storage::workspace::save_settings_and_workspace(store, input.settings, input.workspace);
    };
    const BlockingRunner in_place = [](std::function<void()> work) { work(); };
    auto prepared = graceful_shutdown(state, save, in_place);
    // Both returns spell out the full expected type because a lambda without a declared return
    // type must deduce the same type from each return.
    if (!prepared) return std::expected<std::string, CommandError>(std::unexpected(prepared.error()));
    return std::expected<std::string, CommandError>(prepare_shutdown_result_to_json(*prepared));
  });
}

}  // namespace kova::app::commands
