// The option rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "options/option_quotes.hpp"
#include "options/option_visuals.hpp"
#include "options/options.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Columns are filled by position, so the order within a row is fixed. The second column lists the
// argument keys, which must fit the parameters of the body given to adapt. The unsubscribe row
// differs from the rest: it runs AtOnce with NoPool, clears the first flag and has no "settings"
// entry.
constexpr CommandSpec kRows[] = {
    {"get_option_chain", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_chain>(), {}, {"settings"}},
    {"get_option_quotes", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_quotes>(), {}, {"settings"}},
    {"subscribe_option_quotes", S, {"input", "onEvent"}, Task, BlockingPool, true, true, adapt<&c::subscribe_option_quotes>(), {}, {"settings"}},
    {"unsubscribe_option_quotes", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_option_quotes>()},
    {"get_option_gamma_exposure", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_gamma_exposure>(), {}, {"settings"}},
    {"get_option_strike_flow", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_strike_flow>(), {}, {"settings"}},
    {"get_option_volatility_surface", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_volatility_surface>(), {}, {"settings"}},
};

// A renamed key or a body changed from a task to a plain call stops the build here instead of
// failing when the command is called.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points at the constexpr array, which has static storage, so callers may keep it for the
// life of the program.
std::span<const CommandSpec> options() { return kRows; }

}  // namespace kova::app::command_rows
