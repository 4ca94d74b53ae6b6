// The quote, search and market view rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "market/market.hpp"
#include "market/market_map.hpp"
#include "market/market_views.hpp"
#include "market/movers.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Each row ties a command name and its argument keys to the adapted body. The bodies returning a
// task are marked Task; cancel_equity_screener_request returns its Result directly, so it is
// AtOnce, and it takes the key requestId where the others take a whole request or nothing.
constexpr CommandSpec kRows[] = {
    {"get_quote", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_quote>()},
    {"get_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_history>()},
    {"search_instruments", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_instruments>()},
    {"get_market_overview", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_market_overview>()},
    {"get_market_movers", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_market_movers>()},
    {"get_equity_screener", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_equity_screener>()},
    {"cancel_equity_screener_request", S, {"requestId"}, AtOnce, NoPool, true, true,
     adapt<&c::cancel_equity_screener_request>()},
    {"get_intraday_market_map", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_intraday_market_map>()},
    {"get_forex_matrix", S, {}, Task, NoPool, true, true, adapt<&c::get_forex_matrix>()},
    {"get_sector_rotation", S, {}, Task, NoPool, true, true, adapt<&c::get_sector_rotation>()},
};

// Checked at build time: changing a body's parameters or its return kind without changing its row
// stops the compilation here.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span refers to the constexpr array above, which has static storage, so callers may keep it.
std::span<const CommandSpec> market() { return kRows; }

}  // namespace kova::app::command_rows
