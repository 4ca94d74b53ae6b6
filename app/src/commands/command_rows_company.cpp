// The company, earnings and Commitments of Traders rows of the command table.
// Each feature's rows build in their own file, so that a change to one feature's rows
// recompiles only that file; command_table.cpp joins them into the one table.
#include "commands/command_rows.hpp"

#include "commands/adapter.hpp"
#include "charts/chart_events_commands.hpp"
#include "company/company.hpp"
#include "company/company_fundamentals.hpp"
#include "company/company_statistics_commands.hpp"
#include "macro/cot.hpp"
#include "earnings/earnings_calendar_commands.hpp"
#include "earnings/earnings_calls_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Declares the company, earnings and Commitments of Traders commands as tasks that take the
// application state, use no pool, are refused during shutdown and are open to widget windows.
// Since no row names a stored thing it writes or reads, the table sets no order between these
// calls. The rows differ only in name, body and keys: most read a single "request", while
// get_earnings_calls_board and get_cot_symbols take no argument. The assertions below compare the
// rows with their bodies before the span is handed out.
constexpr CommandSpec kCompanyRows[] = {
    // Company data and fundamentals
    {"get_company_profile", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_profile>()},
    {"get_company_statistics", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_statistics>()},
    {"get_company_dividends", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_dividends>()},
    {"get_company_ownership", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_ownership>()},
    {"get_company_earnings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_earnings>()},
    {"get_company_financials", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_financials>()},
    {"get_company_peers", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_peers>()},
    {"get_chart_events", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_events>()},
    {"get_chart_fundamentals", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_fundamentals>()},
    {"get_ratio_analysis", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_ratio_analysis>()},
    {"get_revenue_segments", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_revenue_segments>()},
    // Earnings calendars and calls
    {"get_earnings_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_calendar>()},
    {"get_earnings_calls_board", S, {}, Task, NoPool, true, true, adapt<&c::get_earnings_calls_board>()},
    {"get_earnings_call_detail", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_detail>()},
    {"get_earnings_call_transcript", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_transcript>()},
    {"fetch_earnings_call_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::fetch_earnings_call_document>()},
    // Commitments of Traders
    {"get_cot_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_cot_history>()},
    {"get_cot_symbols", S, {}, Task, NoPool, true, true, adapt<&c::get_cot_symbols>()},
};

// For example, get_company_profile returns an async::Task and takes one request besides its
// context, which matches a Task row with one key. Changing the row to AtOnce, or removing
// "request", would stop the build, as would giving the body another argument without adding its
// key here.
static_assert(rows_match_bodies(kCompanyRows), "a body's parameters or kind differ from its row's keys or runs column");
// Each row here is refused during shutdown, and that refusal reads the state, so S must stay in
// the context column: 1 & 1 passes, while N would give 0 and fail. CallingThread would fail too,
// because these rows are tasks.
static_assert(columns_agree(kCompanyRows), "a row's columns contradict each other");

}  // namespace

// The array is private to this source file, so other code reaches the rows through this span,
// which stays valid for the whole run.
std::span<const CommandSpec> company() { return kCompanyRows; }

}  // namespace kova::app::command_rows
