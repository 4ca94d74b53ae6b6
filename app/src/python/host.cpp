// The widget data bridge's entry: the kind is recognised by its length and then its bytes (no
// allocation before that), and the arguments move into the kind's own step.
#include "python/host.hpp"

#include <stdexcept>

#include "commands/adapter.hpp"
#include "commands/command_limits.hpp"
#include "commands/command_table.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "python/host/kinds.hpp"

namespace kova::app::python_host {

namespace {

using Kind = async::Task<Answer> (*)(AppState&, json::Value);

// One row of the dispatch table: find_kind uses the name and the step, host_call_waits the name
// and the command.
struct KindEntry {
  std::string_view name;
  Kind run;
  // The command whose overall limit the kind's work keeps (its body, or its loads); none for a
  // kind whose loads keep only their clients' own limits.
  std::string_view command;
};

// By length: at most three kinds share one.
constexpr KindEntry kKinds[] = {
    {"quote", &widget_quote, "get_quote"},
    {"history", &widget_history, "get_history"},
    {"search", &widget_search, "search_instruments"},
    {"movers", &widget_movers, "get_market_movers"},
    {"calendar", &widget_calendar, "get_economic_calendar"},
    {"profile", &widget_profile, "get_company_profile"},
    {"financials", &widget_financials, "get_company_financials"},
    {"fundamentals", &widget_fundamentals, ""},
    {"ownership", &widget_ownership, "get_company_ownership"},
    {"earnings", &widget_earnings, "get_company_earnings"},
    {"statistics", &widget_statistics, "get_company_statistics"},
    {"dividends", &widget_dividends, "get_company_dividends"},
    {"segments", &widget_segments, "get_revenue_segments"},
    {"fundamentalsHistory", &widget_fundamentals_history, "get_chart_fundamentals"},
    {"news", &widget_news, ""},
    {"optionChain", &widget_option_chain, "get_option_chain"},
    {"optionSurface", &widget_option_surface, "get_option_volatility_surface"},
    {"screen", &screen_universe, "get_equity_screener"},
    {"members", &index_members, "get_intraday_market_map"},
    {"xFeed", &widget_x_feed, ""},
};

// The bounds are the shortest and longest names in kKinds: "news" has 4 bytes and
// "fundamentalsHistory" 19. A new kind outside them is never found until they are widened. The
// match is exact, case included.
Kind find_kind(std::string_view kind) noexcept {
  if (kind.size() < 4 || kind.size() > 19) return nullptr;
  for (const auto& entry : kKinds) {
    if (entry.name.size() == kind.size() && entry.name == kind) return entry.run;
  }
  return nullptr;
}

}  // namespace

std::string host_call_waits() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& entry : kKinds) {
    if (entry.command.empty()) continue;
    // A command without a network limit gets no entry, just like a kind without a command. A limit
    // of 20 s is written as 50, with the extra 30 s added.
    if (auto limit = commands::network_limit(entry.command)) {
      w.key(entry.name).integer(static_cast<std::int64_t>((*limit + kHostCallWaitBeyondLimit).count()));
    }
  }
  w.end_object();
  return out;
}

std::string unknown_kind_text(std::string_view kind) {
  std::string out = "kova.";
  out += kind;
  out += " is not something this build can answer";
  return out;
}

// Finds the command's row by name and builds the context its body expects. The context's
// environment holds a plain pointer to the state, so the state must outlive it. A name absent from
// the table throws instead of giving a failure text, so the names passed by the kinds must match
// the table's rows.
commands::Context body_context(AppState& state, std::string_view command) {
  for (const auto& row : command_table()) {
    if (row.name == command) {
      CommandEnv env;
      env.state = &state;
      return commands::Context(row, std::move(env), "main");
    }
  }
  throw std::logic_error("no command row named " + std::string(command));
}

async::Task<std::expected<json::Value, std::string>> handle_widget_request(AppState& state, std::string kind,
                                                                           json::Value args) {
  // The kind is looked up before the arguments are moved, so an unknown one is answered without
  // starting any load.
  const Kind run = find_kind(kind);
  if (run == nullptr) co_return std::unexpected(unknown_kind_text(kind));
  co_return co_await run(state, std::move(args));
}

async::Task<std::expected<void, std::string>> write_widget_reply(AppState& state, std::string kind, json::Value args,
                                                                 std::string& out) {
  // History skips both the lookup and the value tree: its own writer appends to `out` directly.
  if (kind == "history") co_return co_await write_widget_history(state, std::move(args), out);
  // The whole answer is awaited before a writer touches `out`, so a failure here leaves the text
  // as it was.
  auto answer = co_await handle_widget_request(state, std::move(kind), std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  json::Writer w(out);
  w.value(*answer);
  co_return std::expected<void, std::string>{};
}

}  // namespace kova::app::python_host
