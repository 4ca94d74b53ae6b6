// Installing a tool runs npm itself, never a shell, into the user's own npm prefix
// ($HOME/.local), the place discovery looks first; the status is read afresh afterwards.
#include "ai/provider_commands.hpp"

#include <cstdlib>

#include "ai/cli.hpp"
#include "ai/session_files.hpp"
#include "kova/python/runtime.hpp"
#include "ai/sessions.hpp"
#include "ai/status.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::app::ai {

std::vector<std::string> install_arguments(domain::AiProvider provider) {
  const std::string_view words = provider == domain::AiProvider::Chatgpt ? codex_install_command : claude_install_command;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < words.size()) {
    const auto blank = words.find(' ', at);
    out.emplace_back(words.substr(at, blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  return out;
}

async::Task<std::expected<void, std::string>> run_installer(domain::AiProvider provider, process::GroupTracker* tracker,
                                                            std::chrono::nanoseconds limit) {
  auto argv = install_arguments(provider);
  process::Command command;
  command.program = find_on_path(argv.front(), std::getenv("PATH")).value_or(fs::path(argv.front()));
  command.args.assign(argv.begin() + 1, argv.end());
  if (const char* home = std::getenv("HOME"); home && *home) {
    command.env_set.emplace_back("npm_config_prefix", (fs::path(home) / ".local").string());
  }
  auto outcome = co_await run_with_limit(std::move(command), tracker, limit);
  if (!outcome) {
    if (outcome.error().timed_out) co_return std::unexpected(std::string("the installer did not finish in ten minutes"));
    co_return std::unexpected("could not start npm: " + outcome.error().reason + ". Node.js has to be installed first.");
  }
  if (outcome->status.success()) co_return std::expected<void, std::string>{};
  auto line = first_non_blank_line(outcome->out);
  if (!line) line = first_non_blank_line(outcome->err);
  co_return std::unexpected("The installer failed: " + line.value_or("it exited without a word"));
}

}  // namespace kova::app::ai

namespace kova::app::commands {

namespace {

async::Task<ai::AiCliStatus> fresh_status(AppState& state, domain::AiProvider provider) {
  const ai::CliLimits limits{ai::ai_sessions(state).limits.probe};
  process::GroupTracker* tracker = &state.child_processes();
  if (provider == domain::AiProvider::Chatgpt) co_return co_await ai::codex_cli_status(tracker, limits);
  co_return co_await ai::claude_cli_status(tracker, limits);
}

}  // namespace

async::Task<std::expected<JsonText, AppError>> ai_install_provider(Context& ctx, const domain::AiProvider& provider) {
  AppState& state = ctx.state();
  auto installed = co_await ai::run_installer(provider, &state.child_processes(), ai::ai_sessions(state).limits.install);
  if (!installed) co_return std::unexpected(ai::refusal(std::move(installed.error())));
  auto status = co_await fresh_status(state, provider);
  if (!status.installed) {
    co_return std::unexpected(ai::refusal(
        "The installer finished but the tool was not found afterwards. Try the command yourself in a terminal."));
  }
  co_return JsonText{json::to_json(status)};
}

async::Task<std::expected<JsonText, AppError>> ai_logout(Context& ctx, const domain::AiProvider& provider) {
  AppState& state = ctx.state();
  const std::chrono::nanoseconds limit = ai::ai_sessions(state).limits.probe;
  process::GroupTracker* tracker = &state.child_processes();
  ai::ProbeOutcome signed_out;
  if (provider == domain::AiProvider::Chatgpt) {
    auto program = ai::find_codex();
    if (!program) co_return std::unexpected(ai::refusal("The Codex tool is not installed."));
    std::vector<std::string> args{"logout"};
    signed_out = co_await ai::run_codex_probe(*program, std::move(args), tracker, limit);
  } else {
    auto launch = ai::find_claude();
    if (!launch) co_return std::unexpected(ai::refusal("The Claude tool is not installed."));
    std::vector<std::string> args{"auth", "logout"};
    signed_out = co_await ai::run_claude_probe(*launch, std::move(args), tracker, limit);
  }
  if (!signed_out) co_return std::unexpected(ai::refusal(std::move(signed_out.error())));
  auto status = co_await fresh_status(state, provider);
  co_return JsonText{json::to_json(status)};
}

}  // namespace kova::app::commands
