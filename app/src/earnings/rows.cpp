// The earnings calendar and earnings-call rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "earnings/earnings_calendar_commands.hpp"
#include "earnings/earnings_calls_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// The key list of each row has to mirror its body's parameters after the context: the board takes
// none and has {}, the others take one "request". The adapter is made from the body's address at
// compile time.
constexpr CommandSpec kRows[] = {
    {"get_earnings_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_calendar>()},
    {"get_earnings_calls_board", S, {}, Task, NoPool, true, true, adapt<&c::get_earnings_calls_board>()},
    {"get_earnings_call_detail", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_detail>()},
    {"get_earnings_call_transcript", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_transcript>()},
    {"fetch_earnings_call_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::fetch_earnings_call_document>()},
};

// Both checks run at compile time, so a row that disagrees with its body stops the build instead
// of failing when the command is called.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span views the static array without copying it, so it stays valid for the whole run.
std::span<const CommandSpec> earnings() { return kRows; }

}  // namespace kova::app::command_rows
