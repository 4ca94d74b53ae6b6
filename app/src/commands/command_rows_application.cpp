// The application, provider, update, settings and workspace rows of the command table.
// Each feature's rows build in their own file, so that a change to one feature's rows
// recompiles only that file; command_table.cpp joins them into the one table.
#include "commands/command_rows.hpp"

#include "commands/adapter.hpp"
#include "core/application.hpp"
#include "providers/providers.hpp"
#include "settings/settings.hpp"
#include "updates/update.hpp"
#include "workspace/workspace.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Lists, for each command, the context it needs, its argument keys, how and where it runs, who may
// call it, its adapted body and the stored things it writes. The array is built at compile time,
// two assertions then test its rows, and the function at the end hands it out as a span. Rows that
// write under the same name share an order: install_update, prepare_shutdown and restore_backup
// name both "workspace" and "settings", so they take effect in arrival order with save_workspace
// and save_application_settings. Misspelling such a name would compile and silently drop that
// ordering.
constexpr CommandSpec kApplicationRows[] = {
    // Application, providers and updates
    {"bootstrap", S, {}, AtOnce, NoPool, true, true, adapt<&c::bootstrap, nullptr, &c::bootstrap_started>()},
    {"get_health", S, {}, AtOnce, NoPool, true, true, adapt<&c::get_health>()},
    {"open_external_url", H, {"url"}, AtOnce, NoPool, false, false, adapt<&c::open_external_url>()},
    {"get_provider_statuses", S, {}, AtOnce, NoPool, true, false, adapt<&c::get_provider_statuses>()},
    {"set_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::set_provider_credential, nullptr, &c::wipe_credential_argument>(), {"credential_vault"}},
    {"delete_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::delete_provider_credential>(), {"credential_vault"}},
    {"test_provider", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::test_provider>()},
    {"check_for_update", S | H, {}, Task, NoPool, true, false, adapt<&c::check_for_update>()},
    {"install_update", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::install_update>(), {"workspace", "settings"}},
    {"prepare_shutdown", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::prepare_shutdown>(), {"workspace", "settings"}},
    // Settings, workspace, drawings and backups
    {"load_application_settings", S, {}, Task, BlockingPool, true, true, adapt<&c::load_application_settings>()},
    {"save_application_settings", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_application_settings>(), {"settings"}},
    {"load_workspace", S, {}, Task, BlockingPool, true, false, adapt<&c::load_workspace>()},
    {"save_workspace", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_workspace>(), {"workspace"}},
    {"load_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::load_chart_drawings>()},
    {"save_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_chart_drawings, &c::drawing_set_key>(), {"chart_drawings"}},
    {"create_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::create_backup>()},
    {"restore_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::restore_backup>(), {"workspace", "settings"}},
};

// key_count() stops at the first empty key, so check_for_update counts 0 and install_update counts
// 1, and their bodies must read that many arguments besides the context. A Task row also needs a
// coroutine body.
static_assert(rows_match_bodies(kApplicationRows),
              "a body's parameters or kind differ from its row's keys or runs column");
// open_external_url carries only the handle bit, and 2 & 1 is 0; it passes because it is not
// refused during shutdown and names no stored thing. Turning on its refusal column would stop the
// build.
static_assert(columns_agree(kApplicationRows), "a row's columns contradict each other");

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run and copies
// nothing.
std::span<const CommandSpec> application() { return kApplicationRows; }

}  // namespace kova::app::command_rows
