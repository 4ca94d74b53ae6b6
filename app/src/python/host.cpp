// The widget data bridge's entry: the kind is recognised by its length and then its bytes (no
// allocation before that), and the arguments move into the kind's own step.
#include "python/host.hpp"

#include <stdexcept>

#include "commands/adapter.hpp"
#include "commands/command_table.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "python/host/kinds.hpp"

namespace kova::app::python_host {

namespace {

using Kind = async::Task<Answer> (*)(AppState&, json::Value);

struct KindEntry {
  std::string_view name;
  Kind run;
};

// By length: at most three kinds share one.
Kind find_kind(std::string_view kind) noexcept {
  static constexpr KindEntry kKinds[] = {
      {"quote", &widget_quote},
      {"history", &widget_history},
      {"search", &widget_search},
      {"movers", &widget_movers},
      {"calendar", &widget_calendar},
      {"profile", &widget_profile},
      {"financials", &widget_financials},
      {"fundamentals", &widget_fundamentals},
      {"ownership", &widget_ownership},
      {"earnings", &widget_earnings},
      {"statistics", &widget_statistics},
      {"dividends", &widget_dividends},
      {"segments", &widget_segments},
      {"fundamentalsHistory", &widget_fundamentals_history},
      {"news", &widget_news},
      {"optionChain", &widget_option_chain},
      {"optionSurface", &widget_option_surface},
      {"screen", &screen_universe},
      {"members", &index_members},
      {"xFeed", &widget_x_feed},
  };
  if (kind.size() < 4 || kind.size() > 19) return nullptr;
  for (const auto& entry : kKinds) {
    if (entry.name.size() == kind.size() && entry.name == kind) return entry.run;
  }
  return nullptr;
}

}  // namespace

std::string unknown_kind_text(std::string_view kind) {
  std::string out = "kova.";
  out += kind;
  out += " is not something this build can answer";
  return out;
}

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
  const Kind run = find_kind(kind);
  if (run == nullptr) co_return std::unexpected(unknown_kind_text(kind));
  co_return co_await run(state, std::move(args));
}

async::Task<std::expected<void, std::string>> write_widget_reply(AppState& state, std::string kind, json::Value args,
                                                                 std::string& out) {
  if (kind == "history") co_return co_await write_widget_history(state, std::move(args), out);
  auto answer = co_await handle_widget_request(state, std::move(kind), std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  json::Writer w(out);
  w.value(*answer);
  co_return std::expected<void, std::string>{};
}

}  // namespace kova::app::python_host
