// The community chat rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "chat/chat_account.hpp"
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
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> chat() { return kRows; }

}  // namespace kova::app::command_rows
