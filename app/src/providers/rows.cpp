// The provider settings and connection test rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "providers/providers.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"get_provider_statuses", S, {}, AtOnce, NoPool, true, false, adapt<&c::get_provider_statuses>()},
    {"set_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::set_provider_credential, nullptr, &c::wipe_credential_argument>(), {"credential_vault"}},
    {"delete_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::delete_provider_credential>(), {"credential_vault"}},
    {"test_provider", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::test_provider>(), {}, {"settings"}},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> providers() { return kRows; }

}  // namespace kova::app::command_rows
