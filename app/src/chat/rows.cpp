// The community chat rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "chat/chat_account.hpp"
#include "chat/chat_commands.hpp"
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

constexpr CommandSpec kRows[] = {
    {"get_chat_account_status", S, {}, Task, NoPool, false, true, adapt<&c::get_chat_account_status>()},
    {"request_chat_code", S, {"input"}, Task, NoPool, false, true, adapt<&c::request_chat_code>()},
    {"submit_chat_code", S, {"input"}, Task, NoPool, false, true, adapt<&c::submit_chat_code>()},
    {"sign_out_chat_account", S, {}, Task, BlockingPool, false, true, adapt<&c::sign_out_chat_account>()},
    {"load_chat_profile", S, {}, Task, NoPool, false, true, adapt<&c::load_chat_profile>()},
    {"save_chat_profile", S, {"input"}, Task, NoPool, false, true, adapt<&c::save_chat_profile>()},
    {"search_chat_people", S, {"input"}, Task, NoPool, false, true, adapt<&c::search_chat_people>()},
    {"set_chat_presence", S, {"input"}, Task, NoPool, false, false, adapt<&c::set_chat_presence>()},
    {"subscribe_chat", S, {"onEvent"}, Task, NoPool, false, true, adapt<&c::subscribe_chat>()},
    {"load_chat_messages", S, {"request"}, Task, NoPool, false, true, adapt<&c::load_chat_messages>()},
    {"send_chat_message", S, {"input"}, Task, NoPool, false, true, adapt<&c::send_chat_message>()},
    {"edit_chat_message", S, {"input"}, Task, NoPool, false, true, adapt<&c::edit_chat_message>()},
    {"delete_chat_message", S, {"input"}, Task, NoPool, false, true, adapt<&c::delete_chat_message>()},
    {"report_chat_message", S, {"input"}, Task, NoPool, false, true, adapt<&c::report_chat_message>()},
    {"toggle_chat_reaction", S, {"input"}, Task, NoPool, false, true, adapt<&c::toggle_chat_reaction>()},
    {"mark_all_chat_read", S, {}, Task, NoPool, false, true, adapt<&c::mark_all_chat_read>()},
    {"attach_chat_image", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::attach_chat_image>()},
    {"fetch_chat_image", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::fetch_chat_image>()},
    {"start_chat_dm", S, {"input"}, Task, NoPool, false, true, adapt<&c::start_chat_dm>()},
    {"delete_chat_dm", S, {"input"}, Task, NoPool, false, true, adapt<&c::delete_chat_dm>()},
    {"create_chat_group", S, {"input"}, Task, NoPool, false, true, adapt<&c::create_chat_group>()},
    {"edit_chat_group", S, {"input"}, Task, NoPool, false, true, adapt<&c::edit_chat_group>()},
    {"set_chat_block", S, {"input"}, Task, NoPool, false, true, adapt<&c::set_chat_block>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> chat() { return kRows; }

}  // namespace kova::app::command_rows
