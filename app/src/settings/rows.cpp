// The settings rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "settings/settings.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"load_application_settings", S, {}, Task, BlockingPool, true, true, adapt<&c::load_application_settings>(), {}, {"settings"}},
    {"save_application_settings", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_application_settings>(), {"settings"}},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> settings() { return kRows; }

}  // namespace kova::app::command_rows
