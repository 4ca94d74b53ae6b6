// Bodies of the workspace, chart drawing and backup commands.
#include "kova/app/workspace_commands.hpp"

#include <optional>

#include "kova/app/app_error.hpp"
#include "kova/app/error_conversions.hpp"
#include "kova/app/state.hpp"
#include "kova/app/status_records.hpp"
#include "kova/storage/drawings.hpp"
#include "kova/storage/settings.hpp"

namespace kova::app {

using json::field;
using json::Record;

// Holds the argument records, the result writers and the synchronous bodies of the workspace,
// drawing and backup commands. A body first asks usable_store for the store, then passes its
// storage call to run_work, which runs it through the caller's StoreWorkRunner. What comes back
// has two error layers, lost work outside and a storage error inside, and is then turned into JSON
// text. restore_backup also stops the price hub and calls the follow-up once the import has
// succeeded.
const Record<SaveWorkspaceInput>& json_record(std::type_identity<SaveWorkspaceInput>) {
  static const Record<SaveWorkspaceInput> r{"SaveWorkspaceInput", {field<&SaveWorkspaceInput::workspace>("workspace")}};
  return r;
}
// The static record is built on the first call, which C++ makes safe between threads, and later
// calls return the same object.
const Record<LoadChartDrawingsInput>& json_record(std::type_identity<LoadChartDrawingsInput>) {
  static const Record<LoadChartDrawingsInput> r{"LoadChartDrawingsInput",
                                                {field<&LoadChartDrawingsInput::symbol_key>("symbolKey")}};
  return r;
}
// Both fields are plain strings; drawingsJson is handed to the store as text without being parsed
// here.
const Record<SaveChartDrawingsInput>& json_record(std::type_identity<SaveChartDrawingsInput>) {
  static const Record<SaveChartDrawingsInput> r{"SaveChartDrawingsInput",
                                                {
                                                    field<&SaveChartDrawingsInput::symbol_key>("symbolKey"),
                                                    field<&SaveChartDrawingsInput::drawings_json>("drawingsJson"),
                                                }};
  return r;
}
// The member pointers fix the type of each value: a string for the path and full documents for the
// other two.
const Record<CreateBackupInput>& json_record(std::type_identity<CreateBackupInput>) {
  static const Record<CreateBackupInput> r{"CreateBackupInput",
                                           {
                                               field<&CreateBackupInput::destination_path>("destinationPath"),
                                               field<&CreateBackupInput::workspace>("workspace"),
                                               field<&CreateBackupInput::settings>("settings"),
                                           }};
  return r;
}
// Names just the source path, because the workspace and settings come out of the backup itself.
const Record<RestoreBackupInput>& json_record(std::type_identity<RestoreBackupInput>) {
  static const Record<RestoreBackupInput> r{"RestoreBackupInput",
                                            {field<&RestoreBackupInput::source_path>("sourcePath")}};
  return r;
}
// Reads what the last save before shutdown will write.
const Record<PrepareShutdownInput>& json_record(std::type_identity<PrepareShutdownInput>) {
  static const Record<PrepareShutdownInput> r{"PrepareShutdownInput",
                                              {
                                                  field<&PrepareShutdownInput::workspace>("workspace"),
                                                  field<&PrepareShutdownInput::settings>("settings"),
                                              }};
  return r;
}

// Runs the work on the calling thread and is finished when it returns, as run_work needs. An
// exception is swallowed and becomes false, so its text is lost and the caller sees just an error
// kind.
bool run_store_work_in_place(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (...) {
    return false;
  }
}

// An example of the shape is an object with the single key savedAt.
std::string save_workspace_result_to_json(Instant saved_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("savedAt").instant(saved_at).end_object();
  return out;
}

// The time and the flag come from the same save outcome, so the caller passes both from one
// result.
std::string save_chart_drawings_result_to_json(Instant saved_at, bool stored) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("savedAt").instant(saved_at).key("stored").boolean(stored).end_object();
  return out;
}

std::string restore_backup_result_to_json(const storage::backup::RestoredBackup& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("restoredAt").instant(r.restored_at);
  // Inserted as it is, because serialize_backup_summary already returns JSON text.
  w.key("summary").raw(storage::backup::serialize_backup_summary(r.summary));
  w.key("workspace");
  // json::write puts a whole document in as the value of the key written just before, so no other
  // call may come between them.
  json::write(w, r.workspace);
  w.key("settings");
  json::write(w, r.settings);
  w.end_object();
  return out;
}

// Differs from the save result in its key, preparedAt, though both carry a single time.
std::string prepare_shutdown_result_to_json(Instant prepared_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("preparedAt").instant(prepared_at).end_object();
  return out;
}

namespace {

// Returns an unexpected rather than a full expected, so that it converts to the result type of
// whichever function returns it.
std::unexpected<CommandError> refuse(AppErrorKind kind) { return std::unexpected(app_error_to_command_error(kind)); }

// The two checks every command here makes before it touches the store.
std::expected<std::shared_ptr<storage::Store>, CommandError> usable_store(const AppState& state) {
  // Asked before the store, so a command that comes too late is told so even when the store is
  // also unavailable.
  if (auto accepting = state.ensure_accepting_commands(); !accepting)
    return std::unexpected(app_error_to_command_error(accepting.error()));
  auto store = state.store();
  if (!store) return std::unexpected(app_error_to_command_error(store.error()));
  // Hands out a shared_ptr, so the command shares ownership of the store object while its work
  // runs.
  return *store;
}

// Runs the store work; a work that did not complete answers `lost`.
template <class T, class Work>
std::expected<T, CommandError> run_work(const StoreWorkRunner& run, AppErrorKind lost, Work&& work) {
  // T is itself an expected in the calls below, so a storage error arrives as a filled result. An
  // empty optional means that the work never finished.
  std::optional<T> result;
  // The lambda borrows `result` and `work`, so the runner must be done with it before returning.
  // The second test catches a runner that reports success without having run the work. If the work
  // throws under run_store_work_in_place, for example, the runner answers false and the caller
  // gets `lost`.
  if (!run([&] { result.emplace(work()); }) || !result) return refuse(lost);
  return std::move(*result);
}

}  // namespace

// Works on the caller's thread unless the runner moves it, and returns when the answer is ready.
std::expected<std::string, CommandError> load_workspace(const AppState& state, const StoreWorkRunner& run) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  using R = std::expected<std::optional<storage::workspace::WorkspaceDocument>, storage::StorageError>;
  // R is spelled out because run_work cannot deduce T from its arguments.
  auto loaded = run_work<R>(run, AppErrorKind::StorageUnavailable,
                            [&] { return storage::workspace::load_workspace(**store); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The work completed but the store reported an error, so it is converted by its own cause
  // instead of answering StorageUnavailable.
  if (!*loaded) return std::unexpected(workspace_storage_error_to_command_error(loaded->error()));
  // An empty store is a normal answer, the JSON word null, and not an error.
  if (!**loaded) return std::string("null");
  // The stars open run_work's expected, the storage expected and the optional, each tested above.
  return storage::workspace::serialize_workspace_document(***loaded);
}

std::expected<std::string, CommandError> save_workspace(const AppState& state, const SaveWorkspaceInput& input,
                                                        const StoreWorkRunner& run) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  using R = std::expected<storage::workspace::SavedAt, storage::StorageError>;
  // `input` and `store` are borrowed, which holds because run_work returns only after the runner
  // does.
  auto saved = run_work<R>(run, AppErrorKind::StorageUnavailable,
                           [&] { return storage::workspace::replace_workspace(**store, input.workspace); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::unexpected(workspace_storage_error_to_command_error(saved->error()));
  return save_workspace_result_to_json(**saved);
}

std::expected<std::string, CommandError> load_chart_drawings(const AppState& state,
                                                             const LoadChartDrawingsInput& input,
                                                             const StoreWorkRunner& run) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  using R = std::expected<std::optional<storage::drawings::ChartDrawingSet>, storage::StorageError>;
  auto loaded = run_work<R>(run, AppErrorKind::StorageUnavailable,
                            [&] { return storage::drawings::load_drawing_set(**store, input.symbol_key); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Drawing errors have their own conversion, separate from the one for the workspace.
  if (!*loaded) return std::unexpected(drawings_storage_error_to_command_error(loaded->error()));
  // A symbol for which nothing was saved answers null.
  if (!**loaded) return std::string("null");
  return storage::drawings::serialize_chart_drawing_set(***loaded);
}

std::expected<std::string, CommandError> save_chart_drawings(const AppState& state,
                                                             const SaveChartDrawingsInput& input,
                                                             const StoreWorkRunner& run) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  using R = std::expected<storage::drawings::SaveOutcome, storage::StorageError>;
  // Saves one symbol's set under its key; the outcome carries the time and the `stored` flag.
  auto saved = run_work<R>(run, AppErrorKind::StorageUnavailable, [&] {
    return storage::drawings::save_drawing_set(**store, input.symbol_key, input.drawings_json);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::unexpected(drawings_storage_error_to_command_error(saved->error()));
  return save_chart_drawings_result_to_json((*saved)->saved_at, (*saved)->stored);
}

std::expected<std::string, CommandError> create_backup(const AppState& state, const CreateBackupInput& input,
                                                       const StoreWorkRunner& run) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  using R = std::expected<storage::backup::BackupSummary, storage::StorageError>;
  // Work that is lost here answers BackupOperationFailed, where the workspace and drawing commands
  // answer StorageUnavailable.
  auto summary = run_work<R>(run, AppErrorKind::BackupOperationFailed, [&] {
    return storage::backup::export_backup(**store, input.destination_path, application_version, input.workspace,
                                          input.settings);
  });
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (!*summary) return std::unexpected(backup_storage_error_to_command_error(summary->error()));
  return storage::backup::serialize_backup_summary(**summary);
}

// Takes the state as non-const, unlike the other commands here, because a finished restore also
// stops the price hub.
std::expected<std::string, CommandError> restore_backup(AppState& state, const RestoreBackupInput& input,
                                                        const StoreWorkRunner& run, const RestoreFollowUp& follow_up) {
  auto store = usable_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  // Declared outside the work because run_work hands back a single result; the lambda fills it by
  // reference.
  std::optional<domain::ApplicationSettings> previous;
  using R = std::expected<storage::backup::RestoredBackup, storage::StorageError>;
  auto restored = run_work<R>(run, AppErrorKind::BackupOperationFailed, [&] {
    // Only compared with the restored document; one that does not load leaves nothing to compare.
    if (auto before = storage::settings::load_settings(**store)) previous = std::move(*before);
    // Comes after the settings are read, since the import replaces them.
    return storage::backup::import_backup(**store, input.source_path);
  });
  if (!restored) return std::unexpected(std::move(restored.error()));
  // On either kind of failure the function leaves before the hub is stopped, so the running
  // services keep going.
  if (!*restored) return std::unexpected(backup_storage_error_to_command_error(restored->error()));
  // The restore is committed: the price hub starts afresh with the restored settings.
  state.stop_stream_hub();
  // The follow-up is optional: an empty function is skipped and the restore still succeeds.
  if (follow_up) {
    // A failing follow-up becomes the command's answer even though the data has been restored; the
    // import is not undone.
    if (auto done = follow_up(state, previous, (*restored)->settings); !done) return std::unexpected(done.error());
  }
  return restore_backup_result_to_json(**restored);
}

}  // namespace kova::app
