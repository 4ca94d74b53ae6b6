// Argument records and result writers of the workspace, chart drawing and backup commands.
#include "workspace/workspace_commands.hpp"

#include <optional>

#include "core/app_error.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "core/status_records.hpp"
#include "kova/storage/drawings.hpp"
#include "kova/storage/settings.hpp"

namespace kova::app {

using json::field;
using json::Record;

// Describes how the commands' arguments are read from JSON and writes their results back as JSON.
// The json_record overloads are told apart by an empty type_identity tag, and each builds its
// record on the first call and then returns the same static object. The result writers fill a
// local string through a json::Writer and return it once the object is closed.
const Record<SaveWorkspaceInput>& json_record(std::type_identity<SaveWorkspaceInput>) {
  static const Record<SaveWorkspaceInput> r{"SaveWorkspaceInput", {field<&SaveWorkspaceInput::workspace>("workspace")}};
  return r;
}
// The quoted name is the key in the JSON and the member pointer says where its value goes, so
// symbolKey fills symbol_key. Renaming the member is free; renaming the key changes what callers
// must send.
const Record<LoadChartDrawingsInput>& json_record(std::type_identity<LoadChartDrawingsInput>) {
  static const Record<LoadChartDrawingsInput> r{"LoadChartDrawingsInput",
                                                {field<&LoadChartDrawingsInput::symbol_key>("symbolKey")}};
  return r;
}
// The drawings are read as one string that itself holds JSON; they are not taken apart here.
const Record<SaveChartDrawingsInput>& json_record(std::type_identity<SaveChartDrawingsInput>) {
  static const Record<SaveChartDrawingsInput> r{"SaveChartDrawingsInput",
                                                {
                                                    field<&SaveChartDrawingsInput::symbol_key>("symbolKey"),
                                                    field<&SaveChartDrawingsInput::drawings_json>("drawingsJson"),
                                                }};
  return r;
}
// Takes whole workspace and settings documents beside the path, since the backup is made from the
// page's current state.
const Record<CreateBackupInput>& json_record(std::type_identity<CreateBackupInput>) {
  static const Record<CreateBackupInput> r{"CreateBackupInput",
                                           {
                                               field<&CreateBackupInput::destination_path>("destinationPath"),
                                               field<&CreateBackupInput::workspace>("workspace"),
                                               field<&CreateBackupInput::settings>("settings"),
                                           }};
  return r;
}
const Record<RestoreBackupInput>& json_record(std::type_identity<RestoreBackupInput>) {
  static const Record<RestoreBackupInput> r{"RestoreBackupInput",
                                            {field<&RestoreBackupInput::source_path>("sourcePath")}};
  return r;
}
// The same two documents as for a backup, without a path.
const Record<PrepareShutdownInput>& json_record(std::type_identity<PrepareShutdownInput>) {
  static const Record<PrepareShutdownInput> r{"PrepareShutdownInput",
                                              {
                                                  field<&PrepareShutdownInput::workspace>("workspace"),
                                                  field<&PrepareShutdownInput::settings>("settings"),
                                              }};
  return r;
}

std::string save_workspace_result_to_json(Instant saved_at) {
  std::string out;
  json::Writer w(out);
  // The writer appends to `out`, so the text is complete only after end_object.
  w.begin_object().key("savedAt").instant(saved_at).end_object();
  return out;
}

// `stored` is written as a JSON boolean, not as text.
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
  // The summary is already serialized JSON, so it goes in raw; written as a string it would be
  // quoted and escaped.
  w.key("summary").raw(storage::backup::serialize_backup_summary(r.summary));
  w.key("workspace");
  // Writes the value for the key just before it, so the two calls must stay together and in this
  // order.
  json::write(w, r.workspace);
  w.key("settings");
  json::write(w, r.settings);
  w.end_object();
  return out;
}

// Gets the time at which the shutdown saved the state.
std::string prepare_shutdown_result_to_json(Instant prepared_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("preparedAt").instant(prepared_at).end_object();
  return out;
}

}  // namespace kova::app
