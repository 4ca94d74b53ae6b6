// The SEC filings and ownership rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "filings/filings.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Each row joins a command name to the argument keys its body takes and to that body, wrapped by
// adapt. The two subscribe rows also take onEvent and run as Task; their unsubscribe partners take
// input alone and run AtOnce.
constexpr CommandSpec kRows[] = {
    {"get_filing_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_filing_document>()},
    {"get_thirteen_f_holdings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_thirteen_f_holdings>()},
    {"search_thirteen_f_filers", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_thirteen_f_filers>()},
    {"subscribe_filings_feed", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_filings_feed>()},
    {"unsubscribe_filings_feed", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_filings_feed>()},
    {"subscribe_company_filings", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_company_filings>()},
    {"unsubscribe_company_filings", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_company_filings>()},
};

// Changing a body's parameters without changing its row's keys stops the build here instead of
// failing at a call.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points into a constexpr array of static storage, so it stays valid after the call.
std::span<const CommandSpec> filings() { return kRows; }

}  // namespace kova::app::command_rows
