// The research library's rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "research/research_community.hpp"
#include "research/research_library.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties the research command names to their bodies: each row holds the name, the argument keys, how
// the body runs and the adapted function. These bodies run as tasks with the blocking pool named
// in their rows. The table is built and checked at compile time, then handed out as a span.
constexpr CommandSpec kRows[] = {
    {"research_catalog", S, {}, Task, BlockingPool, false, false, adapt<&c::research_catalog>()},
    {"research_search", S, {"query"}, Task, BlockingPool, false, false, adapt<&c::research_search>()},
    {"add_research_report", S, {"input", "pages"}, Task, BlockingPool, true, false, adapt<&c::add_research_report>(), {"research_reports"}},
    {"delete_research_report", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::delete_research_report>(), {"research_reports"}},
    {"set_research_reading", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::set_research_reading, &c::research_reading_key>(), {"research_reading"}},
    {"open_research_report", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::open_research_report>()},
    {"research_body", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::research_body>()},
    {"research_search_inside", S, {"query"}, Task, BlockingPool, false, false, adapt<&c::research_search_inside>()},
    {"research_sync", S, {}, Task, BlockingPool, false, false, adapt<&c::research_sync>()},
    {"publish_research_report", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::publish_research_report>(), {"research_reports"}},
    {"update_research_report", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::update_research_report>(), {"research_reports"}},
    {"withdraw_research_report", S, {"input"}, Task, BlockingPool, false, false, adapt<&c::withdraw_research_report>(), {"research_reports"}},
};

// A key added to a row without a matching body parameter stops the build here, so a signature and
// its row have to change together.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points into a constexpr array at namespace scope, which lives as long as the program,
// so a caller may keep the span without copying the rows.
std::span<const CommandSpec> research() { return kRows; }

}  // namespace kova::app::command_rows
