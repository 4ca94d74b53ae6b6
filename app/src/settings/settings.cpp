// The settings commands: load_application_settings and save_application_settings; a save
// publishes its notice for the features that follow it up.
#include "settings/settings.hpp"

#include <optional>

#include "core/error_conversions.hpp"
#include "settings/settings_commands.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/settings.hpp"

namespace kova::app {

std::string save_application_settings_result_to_json(SavedAt saved_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("savedAt").instant(saved_at).end_object();
  return out;
}

namespace commands {

async::Task<Result<JsonText>> load_application_settings(Context& ctx) {
  auto loaded = co_await ctx.store_work([](storage::Store& store) { return storage::settings::load_settings(store); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(settings_storage_error_to_command_error(loaded->error()));
  co_return JsonText{domain::application_settings_to_json(**loaded)};
}

async::Task<Result<JsonText>> save_application_settings(Context& ctx,
                                                        const domain::SaveApplicationSettingsInput& input) {
  const domain::ApplicationSettings& settings = input.settings;
  struct Saved {
    std::optional<domain::ApplicationSettings> previous;
    std::expected<storage::settings::SavedAt, storage::StorageError> saved;
  };
  auto done = co_await ctx.store_work([&settings](storage::Store& store) {
    // A previous document that does not load just leaves nothing to compare with.
    std::optional<domain::ApplicationSettings> previous;
    if (auto loaded = storage::settings::load_settings(store)) previous = std::move(*loaded);
    return Saved{std::move(previous), storage::settings::save_settings(store, settings)};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!done->saved) co_return std::unexpected(settings_storage_error_to_command_error(done->saved.error()));

  AppState& state = ctx.state();
  const DetachedSpawn spawn = [&ctx](std::function<void()> fn) { ctx.spawn_detached(std::move(fn)); };
  const SettingsSaved notice{done->previous ? &*done->previous : nullptr, settings, spawn};
  // The document is stored already; a follow-up that fails (a broken feed lock) is still reported.
  if (auto followed = state.notices().publish(state, notice); !followed)
    co_return std::unexpected(app_error_to_command_error(followed.error()));
  co_return JsonText{save_application_settings_result_to_json(*done->saved)};
}

}  // namespace commands

}  // namespace kova::app
