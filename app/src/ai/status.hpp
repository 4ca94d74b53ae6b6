// The status of an AI command-line tool: installed, version, sign-in, install command and models,
// built afresh on every call from two short probes and the Codex tool's own files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli.hpp"
#include "commands/adapter.hpp"
#include "kova/domain/enums/ai.hpp"
#include "kova/json/read.hpp"

namespace kova::app::ai {

using domain::AiProvider;

struct AiModelOption {
  std::string id;
  std::string name;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool operator==(const AiModelOption&) const = default;
};

struct AiCliStatus {
  AiProvider provider = AiProvider::Claude;
  bool supported = true;
  bool installed = false;
  std::optional<std::string> version;
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> subscription;
  std::optional<std::string> auth_method;
  std::string install_command;
  std::optional<std::string> detail;
  std::vector<AiModelOption> models;
  bool operator==(const AiCliStatus&) const = default;
};

const json::Record<AiModelOption>& json_record(std::type_identity<AiModelOption>);
const json::Record<AiCliStatus>& json_record(std::type_identity<AiCliStatus>);

inline constexpr std::string_view codex_install_command = "npm install -g @openai/codex";
inline constexpr std::string_view claude_install_command = "npm install -g @anthropic-ai/claude-code";

// What the Codex sign-in token tells of the account.
struct CodexAuthClaims {
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization;
  bool operator==(const CodexAuthClaims&) const = default;
};

// Folds the Codex tool's "login status" text into the status.
void apply_login_status_text(AiCliStatus& status, std::string_view text);
// The claims of the id token in <home>/auth.json; none when anything is missing or odd.
std::optional<CodexAuthClaims> read_auth_claims(const fs::path& home);
// The listed models of <home>/models_cache.json by priority; empty when it is missing or odd.
std::vector<AiModelOption> read_models_cache(const fs::path& home);
// Folds the Claude tool's "auth status --json" answer into the status.
void apply_auth_status_json(AiCliStatus& status, std::string_view text);

// Limits of the tool runs, shortened by tests.
struct CliLimits {
  std::chrono::nanoseconds probe = probe_limit;
};

async::Task<AiCliStatus> codex_cli_status(process::GroupTracker* tracker, CliLimits limits = {});
async::Task<AiCliStatus> claude_cli_status(process::GroupTracker* tracker, CliLimits limits = {});

}  // namespace kova::app::ai

namespace kova::app::commands {

async::Task<Result<JsonText>> ai_provider_status(Context& ctx, const domain::AiProvider& provider);

}  // namespace kova::app::commands
