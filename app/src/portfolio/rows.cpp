// The portfolio rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "portfolio/portfolio.hpp"
#include "portfolio/portfolio_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties each portfolio command name to its argument key, its scheduling columns and an adapted
// body, so that a row alone is enough to call the body with the context and one typed request.
constexpr CommandSpec kRows[] = {
    {"get_portfolio", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_portfolio>()},
    {"record_paper_fill", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::record_paper_fill>()},
    {"delete_paper_fill", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::delete_paper_fill>()},
    {"save_paper_account", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_paper_account>()},
};

// Both checks run while compiling: a body whose parameters stop fitting its row breaks the build,
// not a call.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> portfolio() { return kRows; }

}  // namespace kova::app::command_rows
