// The application's own rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "startup/application.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"bootstrap", S, {}, AtOnce, NoPool, true, true, adapt<&c::bootstrap, nullptr, &c::bootstrap_started>()},
    {"get_health", S, {}, AtOnce, NoPool, true, true, adapt<&c::get_health>()},
    {"open_external_url", H, {"url"}, Task, NoPool, false, false, adapt<&c::open_external_url>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> startup() { return kRows; }

}  // namespace kova::app::command_rows
