// The economic calendar and Commitments of Traders rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "macro/cot.hpp"
#include "macro/economic_calendar_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"get_economic_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_economic_calendar>()},
    {"get_cot_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_cot_history>()},
    {"get_cot_symbols", S, {}, Task, NoPool, true, true, adapt<&c::get_cot_symbols>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> macro() { return kRows; }

}  // namespace kova::app::command_rows
