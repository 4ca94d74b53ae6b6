// The request kinds of the widget data bridge, one function each; python/host.hpp routes to them.
// Each reads its arguments first (nothing is fetched before they all read), then awaits the
// same services as the UI's commands and answers one JSON value or one sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::commands {
class Context;
}

namespace kova::domain {
struct CompanyOverview;
struct EquityScreenerRequest;
enum class IntradayMarketMapIndex : std::uint8_t;
}  // namespace kova::domain

namespace kova::app::python_host {

using Answer = std::expected<json::Value, std::string>;

// A context for running a command's own body on behalf of a data request: the command's row
// with the application state and nothing else.
commands::Context body_context(AppState& state, std::string_view command);

// market_kinds.cpp
async::Task<Answer> widget_quote(AppState& state, json::Value args);
async::Task<Answer> widget_history(AppState& state, json::Value args);
// The history reply written as JSON text onto `out` (rows straight from the bars).
async::Task<std::expected<void, std::string>> write_widget_history(AppState& state, json::Value args,
                                                                   std::string& out);
async::Task<Answer> widget_search(AppState& state, json::Value args);
async::Task<Answer> widget_movers(AppState& state, json::Value args);
async::Task<Answer> widget_calendar(AppState& state, json::Value args);

// universe_kinds.cpp; the two readers on their own for the argument tables.
std::expected<domain::EquityScreenerRequest, std::string> screen_request(const json::Value& args);
std::expected<domain::IntradayMarketMapIndex, std::string> members_index(const json::Value& args);
async::Task<Answer> screen_universe(AppState& state, json::Value args);
async::Task<Answer> index_members(AppState& state, json::Value args);

// company_kinds.cpp
async::Task<Answer> widget_profile(AppState& state, json::Value args);
async::Task<Answer> widget_financials(AppState& state, json::Value args);
async::Task<Answer> widget_fundamentals(AppState& state, json::Value args);
// One symbol's overview for the fundamentals table, or its failure's short text.
using OverviewLoad = std::function<async::Task<std::expected<domain::CompanyOverview, std::string>>(
    std::string symbol, async::CancellationToken token)>;
// The fundamentals table of read symbols: one load per symbol, at most four in flight, rows and
// warnings in the symbols' order whatever order the loads end in.
async::Task<Answer> fundamentals_table(std::vector<std::string> symbols, OverviewLoad load,
                                       async::CancellationToken token);
async::Task<Answer> widget_ownership(AppState& state, json::Value args);
async::Task<Answer> widget_earnings(AppState& state, json::Value args);
async::Task<Answer> widget_statistics(AppState& state, json::Value args);
async::Task<Answer> widget_dividends(AppState& state, json::Value args);
async::Task<Answer> widget_segments(AppState& state, json::Value args);
async::Task<Answer> widget_fundamentals_history(AppState& state, json::Value args);

// option_kinds.cpp
async::Task<Answer> widget_option_chain(AppState& state, json::Value args);
async::Task<Answer> widget_option_surface(AppState& state, json::Value args);

// feed_kinds.cpp
async::Task<Answer> widget_news(AppState& state, json::Value args);
async::Task<Answer> widget_x_feed(AppState& state, json::Value args);

// What an xFeed request does before it reads the feed: the reader of an open X view owns the
// refreshing (its first read waited for), else a feed older than ten minutes is refreshed first.
enum class XFeedStep : std::uint8_t { WaitForFirstRead, Refresh, Read };
XFeedStep x_feed_step(bool view_reader_running, std::optional<async::Instant> last_refresh, async::Instant now);

}  // namespace kova::app::python_host
