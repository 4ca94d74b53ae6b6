// The quant rows of the command table: scripts, projects and their files, notebooks, bundles
// and apps. File work runs on the blocking pool; calls that change the same project, the sent
// log, the received shelf or the apps take effect in arrival order. command_table.cpp joins
// every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "quant/quant.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties each quant command name to its argument keys, its scheduling columns and its adapted body,
// and hands the rows out through quant(). Rows that change something end with the name of what
// they change, and rows that only read leave that column out. Where that name is "quant_project",
// adapt also gets a project_lane function whose number equals the count of keys in the row:
// quant_delete_project_file has two keys and uses project_lane_2, quant_save_project_notebook has
// four and uses project_lane_4. A key added to such a row therefore calls for another lane
// function as well.
constexpr CommandSpec kRows[] = {
    {"quant_list_scripts", S, {}, Task, BlockingPool, false, true, adapt<&c::quant_list_scripts>()},
    {"quant_new_script", S, {}, Task, BlockingPool, false, true, adapt<&c::quant_new_script>(), {"quant_scripts"}},
    {"quant_read_script", S, {"name"}, Task, BlockingPool, false, true, adapt<&c::quant_read_script>()},
    {"quant_save_script", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::quant_save_script>(), {"quant_scripts"}},
    {"quant_delete_script", S, {"name"}, Task, BlockingPool, false, true, adapt<&c::quant_delete_script>(), {"quant_scripts"}},
    {"quant_list_projects", S, {"shelf"}, Task, BlockingPool, false, false, adapt<&c::quant_list_projects>()},
    {"quant_create_project", S, {"name"}, Task, BlockingPool, false, false, adapt<&c::quant_create_project>(), {"quant_projects"}},
    {"quant_duplicate_project", S, {"shelf", "name"}, Task, BlockingPool, false, false, adapt<&c::quant_duplicate_project>(), {"quant_projects"}},
    {"quant_delete_project", S, {"shelf", "name"}, Task, BlockingPool, false, false, adapt<&c::quant_delete_project>(), {"quant_projects"}},
    {"quant_project_entries", S, {"shelf", "project", "path"}, Task, BlockingPool, false, false, adapt<&c::quant_project_entries>()},
    {"quant_create_folder", S, {"project", "path"}, Task, BlockingPool, false, false, adapt<&c::quant_create_folder, &c::project_lane_2>(), {"quant_project"}},
    {"quant_read_project_file", S, {"shelf", "project", "path"}, Task, BlockingPool, false, false, adapt<&c::quant_read_project_file>()},
    {"quant_save_project_file", S, {"project", "path", "code"}, Task, BlockingPool, false, false, adapt<&c::quant_save_project_file, &c::project_lane_3>(), {"quant_project"}},
    {"quant_save_project_notebook", S, {"project", "path", "original", "cells"}, Task, BlockingPool, false, false, adapt<&c::quant_save_project_notebook, &c::project_lane_4>(), {"quant_project"}},
    {"quant_rename_project_file", S, {"project", "path", "name"}, Task, BlockingPool, false, false, adapt<&c::quant_rename_project_file, &c::project_lane_3>(), {"quant_project"}},
    {"quant_delete_project_file", S, {"project", "path"}, Task, BlockingPool, false, false, adapt<&c::quant_delete_project_file, &c::project_lane_2>(), {"quant_project"}},
    {"quant_import_file", S, {"project", "path", "source"}, Task, BlockingPool, false, false, adapt<&c::quant_import_file, &c::project_lane_3>(), {"quant_project"}},
    {"quant_bundle_file_name", N, {"name"}, Task, NoPool, false, false, adapt<&c::quant_bundle_file_name>()},
    {"quant_send_project", S, {"name", "destination"}, Task, BlockingPool, false, false, adapt<&c::quant_send_project>(), {"quant_sent_log"}},
    {"quant_sent_projects", S, {}, Task, BlockingPool, false, false, adapt<&c::quant_sent_projects>()},
    {"quant_receive_project", S, {"source"}, Task, BlockingPool, false, false, adapt<&c::quant_receive_project>(), {"quant_received"}},
    {"quant_apps", S, {}, Task, BlockingPool, false, false, adapt<&c::quant_apps>()},
    {"quant_app_manifest", S, {"shelf", "project"}, Task, BlockingPool, false, false, adapt<&c::quant_app_manifest>()},
    {"quant_publish_app", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::quant_publish_app>(), {"quant_apps"}},
    {"quant_unpublish_app", S, {"project"}, Task, BlockingPool, false, false, adapt<&c::quant_unpublish_app>(), {"quant_apps"}},
};

// Checked while compiling, so a key added to a row without the matching parameter in its body
// stops the build instead of failing when the command is called. Change the row and the signature
// of the body together.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
// Compares the columns within each row, which the check above does not do, so a new row has to
// pass both.
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points at a constexpr array with static storage, so it stays valid for the whole run
// and callers may keep it. The array itself is local to this source, which makes this function the
// way to reach the rows.
std::span<const CommandSpec> quant() { return kRows; }

}  // namespace kova::app::command_rows
