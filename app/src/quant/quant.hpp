// Bodies of the quant commands: scripts, projects and their files, notebook saving, bundles
// and apps. Their file work runs on the blocking pool; store failures answer code "python".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/quant.hpp"

namespace kova::app::commands {

using domain::QuantLibraryShelf;

// Declares the command bodies as coroutines that answer a Result, and the lane functions that name
// the queue for a project's file changes. Arguments come in by reference and a coroutine keeps
// only the reference, so callers must hold them until the task has finished. Where a command takes
// a shelf, the project is looked up there; the file-changing commands take none and work in the
// user's own projects.
async::Task<Result<std::vector<domain::QuantScript>>> quant_list_scripts(Context& ctx);
// Takes no name: a free one is found from "untitled", and the answer tells which it became.
async::Task<Result<domain::QuantScript>> quant_new_script(Context& ctx);
async::Task<Result<domain::QuantScriptContent>> quant_read_script(Context& ctx, const std::string& name);
async::Task<Result<domain::QuantScript>> quant_save_script(Context& ctx, const domain::SaveQuantScript& input);
async::Task<Result<Null>> quant_delete_script(Context& ctx, const std::string& name);

async::Task<Result<std::vector<domain::QuantProject>>> quant_list_projects(Context& ctx, const QuantLibraryShelf& shelf);
async::Task<Result<domain::QuantProject>> quant_create_project(Context& ctx, const std::string& name);
// The shelf is where the source lies; the answer describes the new copy among the user's own
// projects.
async::Task<Result<domain::QuantProject>> quant_duplicate_project(Context& ctx, const QuantLibraryShelf& shelf,
                                                                  const std::string& name);
async::Task<Result<Null>> quant_delete_project(Context& ctx, const QuantLibraryShelf& shelf, const std::string& name);
async::Task<Result<std::vector<domain::QuantProjectFile>>> quant_project_entries(Context& ctx, const QuantLibraryShelf& shelf,
                                                                                 const std::string& project,
                                                                                 const std::string& path);

async::Task<Result<Null>> quant_create_folder(Context& ctx, const std::string& project, const std::string& path);
// Look at the notebook field first: when it is set, the text field is empty and the raw text sits
// in the notebook's original.
async::Task<Result<domain::QuantScriptContent>> quant_read_project_file(Context& ctx, const QuantLibraryShelf& shelf,
                                                                        const std::string& project, const std::string& path);
async::Task<Result<Null>> quant_save_project_file(Context& ctx, const std::string& project, const std::string& path,
                                                  const std::string& code);
// The cells carry their origin and, where they have one, their run. A cell sent without a run
// reaches the store with none.
async::Task<Result<std::string>> quant_save_project_notebook(Context& ctx, const std::string& project,
                                                             const std::string& path, const std::string& original,
                                                             const std::vector<domain::QuantNotebookCellSave>& cells);
async::Task<Result<std::string>> quant_rename_project_file(Context& ctx, const std::string& project,
                                                           const std::string& path, const std::string& name);
async::Task<Result<Null>> quant_delete_project_file(Context& ctx, const std::string& project, const std::string& path);
async::Task<Result<domain::QuantProjectFile>> quant_import_file(Context& ctx, const std::string& project,
                                                                const std::string& path, const std::string& source);

async::Task<Result<std::string>> quant_bundle_file_name(Context& ctx, const std::string& name);
// Needs a save dialog answered with this same destination in the context's window. One answer is
// good for one successful send.
async::Task<Result<domain::QuantSentProject>> quant_send_project(Context& ctx, const std::string& name,
                                                                 const std::string& destination);
// Newest first, with one record for each pair of project name and destination. It may be empty
// even after a send, since writing the log is best effort.
async::Task<Result<std::vector<domain::QuantSentProject>>> quant_sent_projects(Context& ctx);
async::Task<Result<domain::QuantProject>> quant_receive_project(Context& ctx, const std::string& source);

async::Task<Result<std::vector<domain::QuantApp>>> quant_apps(Context& ctx);
// An empty optional means the project has no manifest, which is not an error.
async::Task<Result<std::optional<domain::QuantApp>>> quant_app_manifest(Context& ctx, const QuantLibraryShelf& shelf,
                                                                        const std::string& project);
async::Task<Result<domain::QuantApp>> quant_publish_app(Context& ctx, const domain::PublishQuantApp& input);
// Undoes quant_publish_app for the named project among the user's own.
async::Task<Result<Null>> quant_unpublish_app(Context& ctx, const std::string& project);

// File changes of one project take effect in arrival order.
std::string project_lane_2(const std::string& project, const std::string& path);
// The number in the name is the count of arguments; the lane depends on the first one alone.
std::string project_lane_3(const std::string& project, const std::string& path, const std::string& third);
std::string project_lane_4(const std::string& project, const std::string& path, const std::string& original,
                           const std::vector<domain::QuantNotebookCellSave>& cells);

}  // namespace kova::app::commands
