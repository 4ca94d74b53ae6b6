// The company data and fundamentals rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "company/company.hpp"
#include "company/company_fundamentals.hpp"
#include "company/company_statistics_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"get_company_profile", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_profile>()},
    {"get_company_statistics", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_statistics>()},
    {"get_company_dividends", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_dividends>()},
    {"get_company_ownership", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_ownership>()},
    {"get_company_earnings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_earnings>()},
    {"get_company_financials", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_financials>()},
    {"get_company_peers", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_peers>()},
    {"get_chart_fundamentals", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_fundamentals>()},
    {"get_ratio_analysis", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_ratio_analysis>()},
    {"get_revenue_segments", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_revenue_segments>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> company() { return kRows; }

}  // namespace kova::app::command_rows
