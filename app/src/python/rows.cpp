// The Python runtime and kernel rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "python/kernel_commands.hpp"
#include "python/runtime_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties the name of each Python command to the function that carries it out. A row lists the
// argument keys the command takes and how it runs, and adapt wraps the body from the commands
// namespace. The table is built and checked at compile time, and python() hands it out as a span.
constexpr CommandSpec kRows[] = {
    {"python_runtime_status", S, {}, Task, NoPool, false, true, adapt<&c::python_runtime_status>()},
    {"python_install_runtime", S, {"progress"}, Task, BlockingPool, false, true, adapt<&c::python_install_runtime>()},
    {"python_cancel_install", S, {}, Task, NoPool, false, false, adapt<&c::python_cancel_install>()},
    {"python_reset_runtime", S, {}, Task, NoPool, false, true, adapt<&c::python_reset_runtime>()},
    {"python_runtime_usage", S, {}, Task, BlockingPool, false, false, adapt<&c::python_runtime_usage>()},
    {"python_packages", S, {}, Task, NoPool, false, false, adapt<&c::python_packages>()},
    {"python_add_package", S, {"name"}, Task, NoPool, false, false, adapt<&c::python_add_package>()},
    {"python_remove_package", S, {"name"}, Task, NoPool, false, false, adapt<&c::python_remove_package>()},
    {"python_start_kernel", S | H, {"widgetId", "events"}, Task, NoPool, false, true, adapt<&c::python_start_kernel>()},
    {"python_kernel_status", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::python_kernel_status>()},
    {"python_execute", S, {"widgetId", "request"}, Task, NoPool, false, true, adapt<&c::python_execute>()},
    {"python_interrupt", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::python_interrupt>()},
    {"python_complete", S, {"widgetId", "code", "cursor"}, Task, NoPool, false, false, adapt<&c::python_complete>()},
    {"python_inspect", S, {"widgetId", "code", "cursor"}, Task, NoPool, false, false, adapt<&c::python_inspect>()},
    {"python_comm", S, {"widgetId", "commId", "data", "buffers"}, Task, NoPool, false, false, adapt<&c::python_comm>()},
    {"python_comm_sync", S, {"widgetId"}, Task, NoPool, false, false, adapt<&c::python_comm_sync>()},
    {"python_shutdown_kernel", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::python_shutdown_kernel>()},
    {"python_widget_frame", S, {}, Task, NoPool, false, false, adapt<&c::python_widget_frame>()},
    {"python_park_html", S | H, {"html"}, Task, NoPool, false, false, adapt<&c::python_park_html>()},
};

// Changing a body's parameters without its row stops the build. The context parameter has no key:
// python_park_html takes the context and the html, and its row lists only "html", while
// python_runtime_status takes the context alone and lists none.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
// Holds a row against itself, where the check above holds it against its body.
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points into an array of static storage, so it stays valid for the whole run of the
// program and callers need no copy.
std::span<const CommandSpec> python() { return kRows; }

}  // namespace kova::app::command_rows
