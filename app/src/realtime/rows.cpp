// The live price and price alert rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "realtime/alerts.hpp"
#include "realtime/realtime.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Each body is a template argument of adapt, so it is bound at compile time. The kind column
// follows the body's return type: subscribe_prices returns an async::Task and is listed as Task,
// get_stream_hub_health returns a plain Result and is listed as AtOnce.
constexpr CommandSpec kRows[] = {
    {"subscribe_prices", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_prices>()},
    {"unsubscribe_prices", S, {"input"}, Task, NoPool, false, true, adapt<&c::unsubscribe_prices>()},
    {"subscribe_price_alerts", S | H, {"input", "onEvent"}, Task, NoPool, true, true,
     adapt<&c::subscribe_price_alerts>()},
    {"unsubscribe_price_alerts", N, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_price_alerts>()},
    {"save_price_alert", S | H, {"input"}, AtOnce, CallingThread, true, true, adapt<&c::save_price_alert>()},
    {"delete_price_alert", S, {"input"}, AtOnce, CallingThread, false, true, adapt<&c::delete_price_alert>()},
    {"get_stream_hub_health", S, {}, AtOnce, NoPool, false, true, adapt<&c::get_stream_hub_health>()},
};

// Changing a body's parameters or return kind without its row stops the build here.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const CommandSpec> realtime() { return kRows; }

}  // namespace kova::app::command_rows
