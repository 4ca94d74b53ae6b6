// The news rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "news/news_commands.hpp"
#include "news/news_search.hpp"
#include "news/ticker_news.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Lists the news commands as compile-time rows, each tying a command name and its argument keys to
// the function that adapt wraps. The table is checked while compiling and handed out through
// news(), so a new command needs a row here as well as its body. The keys stand for the body's
// parameters after the context: search_news takes one request and lists "request".
constexpr CommandSpec kRows[] = {
    {"subscribe_news", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_news>(), {}, {"settings"}},
    {"unsubscribe_news", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_news>()},
    {"subscribe_news_alerts", S, {"onEvent"}, Task, NoPool, false, true, adapt<&c::subscribe_news_alerts>()},
    {"get_ticker_news", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_ticker_news>()},
    {"search_news", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_news>()},
    {"get_news_article", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_news_article>()},
    {"get_news_catalog", S, {}, AtOnce, NoPool, false, true, adapt<&c::get_news_catalog>()},
    {"fetch_news_image", S, {"request"}, Task, NoPool, true, true, adapt<&c::fetch_news_image>()},
    {"resolve_youtube_live", S, {"request"}, Task, NoPool, true, true, adapt<&c::resolve_youtube_live>()},
    {"synthesize_speech", S, {"request"}, Task, BlockingPool, true, false, adapt<&c::synthesize_speech>(), {}, {"settings"}},
    {"get_market_digests", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_market_digests>()},
    {"set_news_activity", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::set_news_activity>()},
    {"set_news_saved", S, {"input"}, AtOnce, CallingThread, false, true, adapt<&c::set_news_saved>()},
    {"list_saved_news", S, {}, AtOnce, CallingThread, false, true, adapt<&c::list_saved_news>()},
};

// Changing a body's parameters or its kind without its row stops the build here instead of failing
// when the command is called.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
// This check compares the columns of a row with each other, independently of the body.
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> news() { return kRows; }

}  // namespace kova::app::command_rows
