// The order rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "orders/order_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Each row's key list and pool column have to agree with the function adapted at its end, so a
// change to a command's parameters has to be made here as well.
constexpr CommandSpec kRows[] = {
    {"preview_order", S, {"intent"}, Task, BlockingPool, true, true, adapt<&c::preview_order>()},
    {"get_orders", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_orders>()},
    {"estimate_order", S, {"input"}, Task, NoPool, true, true, adapt<&c::estimate_order>()},
    {"submit_order", S, {"input"}, Task, NoPool, true, true, adapt<&c::submit_order>()},
    {"cancel_order", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::cancel_order>()},
    {"subscribe_order_alerts", S, {"onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_order_alerts>()},
};

// Checked at compile time, so a row that no longer fits its function stops the build instead of
// failing on a call.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> orders() { return kRows; }

}  // namespace kova::app::command_rows
