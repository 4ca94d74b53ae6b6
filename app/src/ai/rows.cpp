// The AI assistant rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "ai/conversations.hpp"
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
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> ai() { return kRows; }

}  // namespace kova::app::command_rows
