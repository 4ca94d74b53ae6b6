// The chart rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "charts/chart_events_commands.hpp"
#include "charts/chart_market.hpp"
#include "charts/charts.hpp"
#include "charts/comparisons.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Binds each chart command name to its argument key and to an adapter around its body, in one
// constant table. The rows are constexpr, so the two static_asserts below check them while the
// program is built. The span handed out at the end points into this array without copying it.
constexpr CommandSpec kRows[] = {
    {"get_chart_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_history>()},
    {"get_chart_comparisons", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_comparisons>()},
    {"search_chart_macro", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_chart_macro>()},
    {"export_price_history", S, {"request"}, Task, BlockingPool, true, false, adapt<&c::export_price_history>()},
    {"compute_chart_indicators", S, {"request"}, AtOnce, NoPool, true, true, adapt<&c::compute_chart_indicators>()},
    {"get_chart_events", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_events>()},
};

// A new row, or a body whose parameters change, has to pass this check before the program builds.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> charts() { return kRows; }

}  // namespace kova::app::command_rows
