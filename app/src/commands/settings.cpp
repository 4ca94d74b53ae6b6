// The settings commands: load_application_settings and save_application_settings, with the
// news hook a save starts.
#include "kova/app/settings_commands.hpp"

#include <optional>
#include <thread>

#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/error_conversions.hpp"
#include "kova/app/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/json/read.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"
#include "kova/storage/settings.hpp"

namespace kova::app {

namespace {

std::unexpected<CommandError> refuse(AppErrorKind kind) { return std::unexpected(app_error_to_command_error(kind)); }
std::unexpected<CommandError> refuse(AppError error) {
  return std::unexpected(app_error_to_command_error(std::move(error)));
}

// The two checks every settings command makes before it touches the store.
std::expected<std::shared_ptr<storage::Store>, CommandError> usable_store(const AppState& state) {
  if (auto accepting = state.ensure_accepting_commands(); !accepting) return refuse(accepting.error());
  auto store = state.store();
  if (!store) return refuse(store.error());
  return *store;
}

}  // namespace

bool run_in_place(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (...) {
    return false;
  }
}

std::string save_application_settings_result_to_json(SavedAt saved_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("savedAt").instant(saved_at).end_object();
  return out;
}

std::expected<std::string, CommandError> load_application_settings(const AppState& state,
                                                                   const BlockingRunner& run_blocking) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  std::optional<std::expected<domain::ApplicationSettings, storage::StorageError>> loaded;
  if (!run_blocking([&] { loaded = storage::settings::load_settings(**store); }) || !loaded) {
    return refuse(AppErrorKind::StorageUnavailable);
  }
  if (!*loaded) return std::unexpected(settings_storage_error_to_command_error(loaded->error()));
  return domain::application_settings_to_json(**loaded);
}

std::expected<std::string, CommandError> save_application_settings(AppState& state,
                                                                   const domain::ApplicationSettings& settings,
                                                                   const BlockingRunner& run_blocking,
                                                                   const TaskSpawner& spawn) {
  const domain::OptionsPreferences next_options = settings.options;
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));

  std::optional<domain::OptionsPreferences> previous_options;
  std::optional<std::expected<storage::settings::SavedAt, storage::StorageError>> saved;
  const bool completed = run_blocking([&] {
    // Only the previous option preferences are used; a previous document that does not load
    // just leaves nothing to compare with.
    if (auto previous = storage::settings::load_settings(**store)) previous_options = previous->options;
    saved = storage::settings::save_settings(**store, settings);
  });
  if (!completed || !saved) return refuse(AppErrorKind::StorageUnavailable);
  if (!*saved) return std::unexpected(settings_storage_error_to_command_error(saved->error()));

  if (previous_options && *previous_options != next_options) {
    // The document is stored already; a broken feed lock is still reported.
    if (auto reset = state.reset_option_quote_feed(); !reset) return refuse(reset.error());
  }
  spawn([&state] { start_telegram_tier_if_enabled(state); });
  return save_application_settings_result_to_json(**saved);
}

void start_telegram_tier_if_enabled(AppState& state) {
  if (!state.has_enabled_telegram_channels()) return;
  if (auto start = state.telegram_tier_starter()) {
    if (start()) return;
  }
  log::info("kova.news", "telegram_tier_not_started", {{"reason", "wire_unavailable"}});
}

namespace commands {

namespace {

async::Task<void> on_blocking_pool(std::function<void()> job) { co_await async::run_blocking(std::move(job)); }

// The hook outlives the command and reads the store: a blocking-pool task of the runtime (whose
// shutdown waits for it), or a thread of its own outside a runtime.
void spawn_detached(std::function<void()> fn) {
  if (auto* runtime = async::Runtime::current()) {
    runtime->spawn(on_blocking_pool(std::move(fn)));
    return;
  }
  std::thread(std::move(fn)).detach();
}

// Task commands are started on a runtime worker; the settings commands wait for the store, so
// the whole command (the answer included) moves to the blocking pool and the worker is free
// at once. Outside a runtime (tests, threads of their own) it runs in place.
void off_the_workers(shell::Invocation& call, std::function<void(shell::Invocation&)> body) {
  auto* runtime = async::Runtime::current();
  if (runtime == nullptr) return body(call);
  auto owned = std::make_shared<shell::Invocation>(std::move(call));
  runtime->spawn(on_blocking_pool([owned, body = std::move(body)] { body(*owned); }));
}

}  // namespace

void load_application_settings(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  off_the_workers(call, [state = env.state](shell::Invocation& c) {
    reply(c, app::load_application_settings(*state, run_in_place));
  });
}

void save_application_settings(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto input = argument(call, "input");
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  auto read = json::read<domain::SaveApplicationSettingsInput>(**input);
  if (!read) {
    call.reply.error_text(json::invalid_args_text("input", call.command, read.error().message));
    return;
  }
  const TaskSpawner spawn = env.spawn_detached ? TaskSpawner(env.spawn_detached) : TaskSpawner(&spawn_detached);
  off_the_workers(call, [state = env.state, settings = std::move(read->settings), spawn](shell::Invocation& c) {
    reply(c, app::save_application_settings(*state, settings, run_in_place, spawn));
  });
}

}  // namespace commands

}  // namespace kova::app
