// The workspace, chart drawing, backup and shutdown-save rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "workspace/workspace.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties each command name to its body, the argument keys it reads and, in the last column, the
// stored things it writes. Commands that write the same thing name it alike: prepare_shutdown and
// restore_backup both list workspace and settings. save_chart_drawings also passes drawing_set_key
// to the adapter, which narrows its stored thing to one symbol.
constexpr CommandSpec kRows[] = {
    {"prepare_shutdown", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::prepare_shutdown>(), {"workspace", "settings"}},
    {"load_workspace", S, {}, Task, BlockingPool, true, false, adapt<&c::load_workspace>()},
    {"save_workspace", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_workspace>(), {"workspace"}},
    {"load_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::load_chart_drawings>()},
    {"save_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_chart_drawings, &c::drawing_set_key>(), {"chart_drawings"}},
    {"create_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::create_backup>()},
    {"restore_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::restore_backup>(), {"workspace", "settings"}},
};

// Checked while compiling, so changing a body's parameters without its row stops the build.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const CommandSpec> workspace() { return kRows; }

}  // namespace kova::app::command_rows
