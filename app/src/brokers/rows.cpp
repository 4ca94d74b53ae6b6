// The broker link rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "brokers/brokers.hpp"
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"get_broker_links", S, {}, Task, BlockingPool, true, false, adapt<&c::get_broker_links>()},
    {"probe_ibkr_gateway", S, {}, Task, NoPool, true, false, adapt<&c::probe_ibkr_gateway>()},
    {"connect_broker", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::connect_broker>()},
    {"disconnect_broker", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::disconnect_broker>(), {"broker_links"}},
    {"select_broker", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::select_broker>(), {"broker_selection"}},
    {"select_broker_account", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::select_broker_account>(), {"broker_links"}},
    {"arm_live_trading", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::arm_live_trading>(), {"broker_links"}},
    {"disarm_live_trading", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::disarm_live_trading>(), {"broker_links"}},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> brokers() { return kRows; }

}  // namespace kova::app::command_rows
