// The AI assistant rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "ai/conversations.hpp"
#include "ai/provider_commands.hpp"
#include "ai/scripts.hpp"
#include "ai/session_commands.hpp"
#include "ai/sign_in.hpp"
#include "ai/status.hpp"
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"ai_provider_status", S, {"provider"}, Task, NoPool, true, true, adapt<&c::ai_provider_status>()},
    {"ai_list_conversations", S, {}, Task, BlockingPool, true, true, adapt<&c::ai_list_conversations>()},
    {"ai_load_conversation", S, {"id"}, Task, BlockingPool, true, true, adapt<&c::ai_load_conversation>()},
    {"ai_save_conversation", S, {"draft"}, Task, BlockingPool, true, true, adapt<&c::ai_save_conversation>()},
    {"ai_delete_conversation", S, {"id"}, Task, BlockingPool, true, true, adapt<&c::ai_delete_conversation>()},
    {"ai_install_provider", S, {"provider"}, Task, NoPool, true, true, adapt<&c::ai_install_provider>()},
    {"ai_begin_login", S, {"provider", "events"}, Task, NoPool, true, true, adapt<&c::ai_begin_login>()},
    {"ai_submit_login_code", S, {"provider", "code"}, Task, NoPool, true, true, adapt<&c::ai_submit_login_code>()},
    {"ai_cancel_login", S, {"provider"}, Task, NoPool, false, true, adapt<&c::ai_cancel_login>()},
    {"ai_logout", S, {"provider"}, Task, NoPool, true, true, adapt<&c::ai_logout>()},
    {"ai_list_scripts", S, {"conversation"}, Task, NoPool, true, true, adapt<&c::ai_list_scripts>()},
    {"ai_run_script", S | H, {"conversation", "name"}, Task, NoPool, true, true, adapt<&c::ai_run_script>()},
    {"ai_read_artifact", S, {"conversation", "file"}, Task, NoPool, true, true, adapt<&c::ai_read_artifact>()},
    {"ai_start_session", S | H, {"request", "events"}, Task, NoPool, true, true, adapt<&c::ai_start_session>()},
    {"ai_session_status", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::ai_session_status>()},
    {"ai_send_message", S | H, {"request"}, Task, NoPool, true, true, adapt<&c::ai_send_message>()},
    {"ai_interrupt", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::ai_interrupt>()},
    {"ai_stop_session", S, {"widgetId"}, Task, NoPool, false, true, adapt<&c::ai_stop_session>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> ai() { return kRows; }

}  // namespace kova::app::command_rows
