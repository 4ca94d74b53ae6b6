// Bodies of the workspace, chart drawing, backup and shutdown-save commands.
#pragma once

#include "commands/adapter.hpp"
#include "workspace/workspace_commands.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> load_workspace(Context& ctx);
async::Task<Result<JsonText>> save_workspace(Context& ctx, const SaveWorkspaceInput& input);
async::Task<Result<JsonText>> load_chart_drawings(Context& ctx, const LoadChartDrawingsInput& input);
async::Task<Result<JsonText>> save_chart_drawings(Context& ctx, const SaveChartDrawingsInput& input);
// One symbol's drawing set is one stored thing.
std::string drawing_set_key(const SaveChartDrawingsInput& input);
async::Task<Result<JsonText>> create_backup(Context& ctx, const CreateBackupInput& input);
async::Task<Result<JsonText>> restore_backup(Context& ctx, const RestoreBackupInput& input);
async::Task<Result<JsonText>> prepare_shutdown(Context& ctx, const PrepareShutdownInput& input);

// The graceful shutdown with the page's workspace and settings: prepare_shutdown and
// install_update share it, and the one reader of their argument.
async::Task<std::expected<Instant, CommandError>> graceful_shutdown_with(AppState& state,
                                                                         const PrepareShutdownInput& input);

}  // namespace kova::app::commands
