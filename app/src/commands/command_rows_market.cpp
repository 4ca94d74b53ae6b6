// The quote, market, live price and chart rows of the command table.
// Each feature's rows build in their own file, so that a change to one feature's rows
// recompiles only that file; command_table.cpp joins them into the one table.
#include "commands/command_rows.hpp"

#include "commands/adapter.hpp"
#include "realtime/alerts.hpp"
#include "charts/chart_market.hpp"
#include "charts/charts.hpp"
#include "charts/comparisons.hpp"
#include "macro/economic_calendar_commands.hpp"
#include "market/market.hpp"
#include "market/market_map.hpp"
#include "market/market_views.hpp"
#include "market/movers.hpp"
#include "realtime/realtime.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Describes the commands for quotes, screeners, live prices, alerts and charts, from which the
// adapter learns what to check and which arguments to read. Loads run as tasks, while short
// actions such as cancelling a screener request answer at once. The two unsubscribe rows,
// delete_price_alert and get_stream_hub_health are still accepted during shutdown.
// export_price_history is the one row closed to widget windows and the one that uses the blocking
// pool.
constexpr CommandSpec kMarketRows[] = {
    // Quotes, market overview and screeners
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
    {"get_economic_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_economic_calendar>()},
    // Live prices, price alerts and the stream hub
    {"subscribe_prices", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_prices>()},
    {"unsubscribe_prices", S, {"input"}, Task, NoPool, false, true, adapt<&c::unsubscribe_prices>()},
    {"subscribe_price_alerts", S | H, {"input", "onEvent"}, Task, NoPool, true, true,
     adapt<&c::subscribe_price_alerts>()},
    {"unsubscribe_price_alerts", N, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_price_alerts>()},
    {"save_price_alert", S | H, {"input"}, AtOnce, CallingThread, true, true, adapt<&c::save_price_alert>()},
    {"delete_price_alert", S, {"input"}, AtOnce, CallingThread, false, true, adapt<&c::delete_price_alert>()},
    {"get_stream_hub_health", S, {}, AtOnce, NoPool, false, true, adapt<&c::get_stream_hub_health>()},
    // Charts and indicators
    {"get_chart_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_history>()},
    {"get_chart_comparisons", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_comparisons>()},
    {"search_chart_macro", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_chart_macro>()},
    {"export_price_history", S, {"request"}, Task, BlockingPool, true, false, adapt<&c::export_price_history>()},
    {"compute_chart_indicators", S, {"request"}, AtOnce, NoPool, true, true, adapt<&c::compute_chart_indicators>()},
};

// Subscriptions list "input" and then "onEvent", so key_count() gives 2 and the body must read two
// arguments. Keys are listed in reading order and counting ends at the first empty one, so a gap
// before a key would hide it from the count. The check compares numbers, not names: a misspelt key
// still compiles.
static_assert(rows_match_bodies(kMarketRows), "a body's parameters or kind differ from its row's keys or runs column");
// unsubscribe_price_alerts has context 0, which is allowed because it is not refused during
// shutdown and names no stored thing. save_price_alert and delete_price_alert work on the calling
// thread, so they must stay AtOnce; making either a Task would fail here.
static_assert(columns_agree(kMarketRows), "a row's columns contradict each other");

}  // namespace

// Returns a view of the static array without copying it; the rows are constant and cannot be
// changed through the span.
std::span<const CommandSpec> market() { return kMarketRows; }

}  // namespace kova::app::command_rows
