// The update rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "updates/update.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"check_for_update", S | H, {}, Task, NoPool, true, false, adapt<&c::check_for_update>()},
    {"install_update", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::install_update>(), {"workspace", "settings"}},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> updates() { return kRows; }

}  // namespace kova::app::command_rows
