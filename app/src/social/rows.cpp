// The social rows of the command table: the X feed. command_table.cpp joins every area's rows.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "social/x_feed_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties the X feed command names to their bodies and argument keys. Subscribing and fetching an
// image run as tasks, the other rows answer at once, and none of them asks for a pool.
constexpr CommandSpec kRows[] = {
    {"subscribe_x_feed", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_x_feed>()},
    {"unsubscribe_x_feed", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_x_feed>()},
    {"set_x_feed_activity", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::set_x_feed_activity>()},
    {"refresh_x_feed", S, {}, AtOnce, NoPool, false, true, adapt<&c::refresh_x_feed>()},
    {"get_x_catalog", N, {}, AtOnce, NoPool, false, true, adapt<&c::get_x_catalog>()},
    {"fetch_x_image", S, {"request"}, Task, NoPool, false, true, adapt<&c::fetch_x_image>()},
};

static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The rows have static storage, so the span stays valid for the whole run.
std::span<const CommandSpec> social() { return kRows; }

}  // namespace kova::app::command_rows
