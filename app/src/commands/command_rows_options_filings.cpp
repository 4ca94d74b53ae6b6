// The option and SEC filing rows of the command table.
// Each feature's rows build in their own file, so that a change to one feature's rows
// recompiles only that file; command_table.cpp joins them into the one table.
#include "commands/command_rows.hpp"

#include "commands/adapter.hpp"
#include "filings/filings.hpp"
#include "options/option_quotes.hpp"
#include "options/option_visuals.hpp"
#include "options/options.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Sets out how option and SEC filing commands run. Option loads and the option quote subscription
// are tasks with blocking-pool work, whereas the filing loads and subscriptions are tasks without
// a pool. Each subscribe row has an unsubscribe partner that answers at once and is accepted
// during shutdown, so a page can still end its subscription then. The assertions check the rows
// against their bodies and against themselves.
constexpr CommandSpec kOptionsFilingsRows[] = {
    // Options
    {"get_option_chain", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_chain>()},
    {"get_option_quotes", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_quotes>()},
    {"subscribe_option_quotes", S, {"input", "onEvent"}, Task, BlockingPool, true, true, adapt<&c::subscribe_option_quotes>()},
    {"unsubscribe_option_quotes", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_option_quotes>()},
    {"get_option_gamma_exposure", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_gamma_exposure>()},
    {"get_option_strike_flow", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_strike_flow>()},
    {"get_option_volatility_surface", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_volatility_surface>()},
    // SEC filings and ownership
    {"get_filing_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_filing_document>()},
    {"get_thirteen_f_holdings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_thirteen_f_holdings>()},
    {"search_thirteen_f_filers", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_thirteen_f_filers>()},
    {"subscribe_filings_feed", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_filings_feed>()},
    {"unsubscribe_filings_feed", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_filings_feed>()},
    {"subscribe_company_filings", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_company_filings>()},
    {"unsubscribe_company_filings", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_company_filings>()},
};

// The unsubscribe bodies must be plain functions with one argument, since their rows say AtOnce
// and list one key; the subscribe bodies must be coroutines with two. A row with a null entry is
// skipped by this check.
static_assert(rows_match_bodies(kOptionsFilingsRows),
              "a body's parameters or kind differ from its row's keys or runs column");
// The pool rule ties only CallingThread to AtOnce, so the BlockingPool tasks pass. The rows
// refused during shutdown also need the S bit.
static_assert(columns_agree(kOptionsFilingsRows), "a row's columns contradict each other");

}  // namespace

// The view points at static storage, so callers may keep it.
std::span<const CommandSpec> options_filings() { return kOptionsFilingsRows; }

}  // namespace kova::app::command_rows
