// The workspace, chart drawing, backup and shutdown-save commands: their argument records and
// result writers. Their bodies are in app/src/commands/workspace.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "kova/domain/settings.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/backup.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::app {

class AppState;

struct SaveWorkspaceInput {
  storage::workspace::WorkspaceDocument workspace;
};
struct LoadChartDrawingsInput {
  std::string symbol_key;
};
struct SaveChartDrawingsInput {
  std::string symbol_key;
  std::string drawings_json;
};
struct CreateBackupInput {
  std::string destination_path;
  storage::workspace::WorkspaceDocument workspace;
  domain::ApplicationSettings settings;
};
struct RestoreBackupInput {
  std::string source_path;
};
// The argument of prepare_shutdown (and of the update install).
struct PrepareShutdownInput {
  storage::workspace::WorkspaceDocument workspace;
  domain::ApplicationSettings settings;
};

const json::Record<SaveWorkspaceInput>& json_record(std::type_identity<SaveWorkspaceInput>);
const json::Record<LoadChartDrawingsInput>& json_record(std::type_identity<LoadChartDrawingsInput>);
const json::Record<SaveChartDrawingsInput>& json_record(std::type_identity<SaveChartDrawingsInput>);
const json::Record<CreateBackupInput>& json_record(std::type_identity<CreateBackupInput>);
const json::Record<RestoreBackupInput>& json_record(std::type_identity<RestoreBackupInput>);
const json::Record<PrepareShutdownInput>& json_record(std::type_identity<PrepareShutdownInput>);

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// {"savedAt":...}
std::string save_workspace_result_to_json(Instant saved_at);
// {"savedAt":...,"stored":...}
std::string save_chart_drawings_result_to_json(Instant saved_at, bool stored);
// {"restoredAt":...,"summary":{...},"workspace":{...},"settings":{...}}
std::string restore_backup_result_to_json(const storage::backup::RestoredBackup& restored);
// {"preparedAt":...}
std::string prepare_shutdown_result_to_json(Instant prepared_at);

// What a restore does once its transaction has committed, given the settings stored before it
// (none when they did not load) and the restored ones; the follow-up a settings save runs: a
// changed option source or feed resets the live option feed, and `spawn` starts the news hook
// that brings the Telegram tier in line.
std::expected<void, CommandError> restore_follow_up(AppState& state,
                                                    const std::optional<domain::ApplicationSettings>& previous,
                                                    const domain::ApplicationSettings& restored,
                                                    const std::function<void(std::function<void()>)>& spawn);

}  // namespace kova::app
