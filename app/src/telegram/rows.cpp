// The Telegram account rows of the command table. command_table.cpp joins every area's rows.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "telegram/telegram_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Lists the Telegram account commands as compile-time rows, each tying a command name and its
// argument keys to the adapted body and to the way it is run. telegram() hands the table out as a
// span over static storage. The two asserts check the rows at build time, so a changed body
// signature has to be matched in its row. The rows that take a secret (API credentials, login
// code, password) also give adapt a function that wipes the argument.
constexpr CommandSpec kRows[] = {
    {"get_telegram_account_status", S, {}, AtOnce, NoPool, false, true, adapt<&c::get_telegram_account_status>()},
    {"set_telegram_api_credentials", S, {"input"}, AtOnce, CallingThread, false, true,
     adapt<&c::set_telegram_api_credentials, nullptr, &c::wipe_telegram_secret_argument>()},
    {"clear_telegram_api_credentials", S, {}, Task, NoPool, false, true, adapt<&c::clear_telegram_api_credentials>()},
    {"request_telegram_login_code", S, {"input"}, Task, NoPool, false, true, adapt<&c::request_telegram_login_code>()},
    {"submit_telegram_login_code", S, {"input"}, Task, BlockingPool, false, true,
     adapt<&c::submit_telegram_login_code, nullptr, &c::wipe_telegram_secret_argument>(), {}, {"settings"}},
    {"submit_telegram_password", S, {"input"}, Task, BlockingPool, false, true,
     adapt<&c::submit_telegram_password, nullptr, &c::wipe_telegram_secret_argument>(), {}, {"settings"}},
    {"sign_out_telegram_account", S, {}, Task, NoPool, false, true, adapt<&c::sign_out_telegram_account>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> telegram() { return kRows; }

}  // namespace kova::app::command_rows
