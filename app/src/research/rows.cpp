// The research library's rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "research/research_library.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"research_catalog", S, {}, Task, BlockingPool, false, false, adapt<&c::research_catalog>()},
    {"research_search", S, {"query"}, Task, BlockingPool, false, false, adapt<&c::research_search>()},
    {"add_research_report", S, {"input", "pages"}, Task, BlockingPool, true, false, adapt<&c::add_research_report>(), {"research_reports"}},
    {"delete_research_report", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::delete_research_report>(), {"research_reports"}},
    {"set_research_reading", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::set_research_reading, &c::research_reading_key>(), {"research_reading"}},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> research() { return kRows; }

}  // namespace kova::app::command_rows
