// Bodies of the workspace, chart drawing, backup and shutdown-save commands. Store work runs on
// the blocking pool; the adapter orders the saves of one stored thing.
#include "workspace/workspace.hpp"

#include "core/error_conversions.hpp"
#include "workspace/graceful_shutdown.hpp"
#include "core/state.hpp"
#include "core/status_records.hpp"
#include "realtime/stream_hub_slot.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/drawings.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::app::commands {

// Runs storage calls through Context::store_work and turns their answers into JSON text or a
// command error. The answers are nested: the outer expected already holds a CommandError and is
// passed on, the inner one holds a StorageError that is converted first, and for loads an optional
// inside that tells whether anything was stored. Restoring a backup and preparing a shutdown go
// beyond the store and also act on the running services.
async::Task<Result<JsonText>> load_workspace(Context& ctx) {
  auto loaded = co_await ctx.store_work([](storage::Store& s) { return storage::workspace::load_workspace(s); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(workspace_storage_error_to_command_error(loaded->error()));
  if (!**loaded) co_return JsonText{"null"};
  co_return JsonText{storage::workspace::serialize_workspace_document(***loaded)};
}

async::Task<Result<JsonText>> save_workspace(Context& ctx, const SaveWorkspaceInput& input) {
  auto saved = co_await ctx.store_work(
      [&input](storage::Store& s) { return storage::workspace::replace_workspace(s, input.workspace); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return std::unexpected(workspace_storage_error_to_command_error(saved->error()));
  co_return JsonText{save_workspace_result_to_json(**saved)};
}

// A symbol without a stored set answers JSON null rather than an error. The three stars at the end
// pass through the outer expected, the inner expected and the optional.
async::Task<Result<JsonText>> load_chart_drawings(Context& ctx, const LoadChartDrawingsInput& input) {
  auto loaded = co_await ctx.store_work(
      [&input](storage::Store& s) { return storage::drawings::load_drawing_set(s, input.symbol_key); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(drawings_storage_error_to_command_error(loaded->error()));
  if (!**loaded) co_return JsonText{"null"};
  co_return JsonText{storage::drawings::serialize_chart_drawing_set(***loaded)};
}

// Two saves for the same symbol get equal keys and so count as one stored thing; saves for
// different symbols do not.
std::string drawing_set_key(const SaveChartDrawingsInput& input) { return input.symbol_key; }

async::Task<Result<JsonText>> save_chart_drawings(Context& ctx, const SaveChartDrawingsInput& input) {
  auto saved = co_await ctx.store_work([&input](storage::Store& s) {
    return storage::drawings::save_drawing_set(s, input.symbol_key, input.drawings_json);
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return std::unexpected(drawings_storage_error_to_command_error(saved->error()));
  // The answer passes on the `stored` flag beside the time, so the page learns both parts of the
  // outcome.
  co_return JsonText{save_chart_drawings_result_to_json((*saved)->saved_at, (*saved)->stored)};
}

// The workspace and settings come from the page's argument, not from a load made here. The error
// kind given to store_work replaces its default one.
async::Task<Result<JsonText>> create_backup(Context& ctx, const CreateBackupInput& input) {
  auto summary = co_await ctx.store_work(
      [&input](storage::Store& s) {
        return storage::backup::export_backup(s, input.destination_path, application_version, input.workspace,
                                              input.settings);
      },
      AppErrorKind::BackupOperationFailed);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (!*summary) co_return std::unexpected(backup_storage_error_to_command_error(summary->error()));
  co_return JsonText{storage::backup::serialize_backup_summary(**summary)};
}

async::Task<Result<JsonText>> restore_backup(Context& ctx, const RestoreBackupInput& input) {
  // Carries two results out of one piece of store work: the settings from before the restore and
  // the outcome of the import.
  struct Restored {
    std::optional<domain::ApplicationSettings> previous;
    std::expected<storage::backup::RestoredBackup, storage::StorageError> restored;
  };
  auto done = co_await ctx.store_work(
      [&input](storage::Store& s) {
        // Only compared with the restored document; one that does not load leaves nothing to compare.
        std::optional<domain::ApplicationSettings> previous;
        // Has to run before the import, which replaces these settings. A failed load leaves
        // `previous` empty and does not stop the restore.
        if (auto before = storage::settings::load_settings(s)) previous = std::move(*before);
        return Restored{std::move(previous), storage::backup::import_backup(s, input.source_path)};
      },
      AppErrorKind::BackupOperationFailed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Returns before any service is touched, so a failed import leaves the price hub running.
  if (!done->restored) co_return std::unexpected(backup_storage_error_to_command_error(done->restored.error()));
  AppState& state = ctx.state();
  // The restore is committed: the price hub starts afresh with the restored settings.
  realtime::stop_stream_hub(state);
  // Gets the old and the new settings, so that followers can tell what changed. The spawn function
  // borrows `ctx`.
  auto followed = restore_follow_up(state, done->previous, done->restored->settings,
                                    [&ctx](std::function<void()> fn) { ctx.spawn_detached(std::move(fn)); });
  // The command then answers an error although the restored data is already stored.
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return JsonText{restore_backup_result_to_json(*done->restored)};
}

async::Task<std::expected<Instant, CommandError>> graceful_shutdown_with(AppState& state,
                                                                         const PrepareShutdownInput& input) {
  // Borrows `input`, so the caller's argument must outlive the shutdown. Settings and workspace go
  // to the store in a single call.
  SaveStateFn save = [&input](storage::Store& store) {
    return storage::workspace::save_settings_and_workspace(store, input.settings, input.workspace);
  };
  // Awaited here instead of handing the task back, which keeps this frame and its references alive
  // until the shutdown ends.
  co_return co_await graceful_shutdown(state, std::move(save));
}

async::Task<Result<JsonText>> prepare_shutdown(Context& ctx, const PrepareShutdownInput& input) {
  auto prepared = co_await graceful_shutdown_with(ctx.state(), input);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The time reported as preparedAt is the time of the save.
  co_return JsonText{prepare_shutdown_result_to_json(*prepared)};
}

}  // namespace kova::app::commands
