// The AI tools' status. Problems with a tool never fail the status: they become its detail.
#include "ai/status.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/child_processes.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {

const json::Record<AiModelOption>& json_record(std::type_identity<AiModelOption>) {
  static const json::Record<AiModelOption> r{"AiModel",
                                             {
                                                 json::field<&AiModelOption::id>("id"),
                                                 json::field<&AiModelOption::name>("name"),
                                                 json::field<&AiModelOption::efforts>("efforts"),
                                                 json::field<&AiModelOption::default_effort>("defaultEffort"),
                                             }};
  return r;
}

const json::Record<AiCliStatus>& json_record(std::type_identity<AiCliStatus>) {
  static const json::Record<AiCliStatus> r{"AiProviderStatus",
                                           {
                                               json::field<&AiCliStatus::provider>("provider"),
                                               json::field<&AiCliStatus::supported>("supported"),
                                               json::field<&AiCliStatus::installed>("installed"),
                                               json::field<&AiCliStatus::version>("version"),
                                               json::field<&AiCliStatus::logged_in>("loggedIn"),
                                               json::field<&AiCliStatus::email>("email"),
                                               json::field<&AiCliStatus::organization>("organization"),
                                               json::field<&AiCliStatus::subscription>("subscription"),
                                               json::field<&AiCliStatus::auth_method>("authMethod"),
                                               json::field<&AiCliStatus::install_command>("installCommand"),
                                               json::field<&AiCliStatus::detail>("detail"),
                                               json::field<&AiCliStatus::models>("models"),
                                           }};
  return r;
}

namespace {

// The claims key of the Codex tool's token issuer (its API host with the path "/auth"), settable
// at build time.
#ifndef KOVA_AI_CODEX_CLAIMS_KEY
#define KOVA_AI_CODEX_CLAIMS_KEY "https://api.openai.com/auth"
#endif
constexpr std::string_view codex_claims_key = KOVA_AI_CODEX_CLAIMS_KEY;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::string word;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, pos - at));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A text member: none when missing, not a text, or empty.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// The records of the token's claims: every member optional, a wrong kind or a repeated member
// making the whole text unreadable.
struct OrganizationClaim {
  std::optional<std::string> title;
  std::optional<bool> is_default;
};
struct AuthClaims {
  std::optional<std::string> plan;
  std::optional<std::vector<OrganizationClaim>> organizations;
};
struct IdClaims {
  std::optional<std::string> email;
  std::optional<AuthClaims> auth;
};

}  // namespace
}  // namespace kova::app::ai

namespace kova::app::ai {
namespace {

const json::Record<OrganizationClaim>& json_record(std::type_identity<OrganizationClaim>) {
  static const json::Record<OrganizationClaim> r{"OrganizationClaim",
                                                 {json::field<&OrganizationClaim::title>("title"),
                                                  json::field<&OrganizationClaim::is_default>("is_default")}};
  return r;
}
const json::Record<AuthClaims>& json_record(std::type_identity<AuthClaims>) {
  static const json::Record<AuthClaims> r{"AuthClaims",
                                          {json::field<&AuthClaims::plan>("chatgpt_plan_type"),
                                           json::field<&AuthClaims::organizations>("organizations")}};
  return r;
}
const json::Record<IdClaims>& json_record(std::type_identity<IdClaims>) {
  static const json::Record<IdClaims> r{
      "IdClaims", {json::field<&IdClaims::email>("email"), json::field<&IdClaims::auth>(codex_claims_key)}};
  return r;
}

struct ReasoningLevel {
  std::string effort;
};
struct CachedModel {
  std::string slug;
  std::optional<std::string> display_name;
  std::optional<std::string> visibility;
  std::optional<std::int64_t> priority;
  std::optional<std::string> default_reasoning_level;
  std::vector<ReasoningLevel> supported_reasoning_levels;
};
struct ModelsCache {
  std::vector<CachedModel> models;
};

const json::Record<ReasoningLevel>& json_record(std::type_identity<ReasoningLevel>) {
  static const json::Record<ReasoningLevel> r{"ReasoningLevel", {json::field<&ReasoningLevel::effort>("effort")}};
  return r;
}
const json::Record<CachedModel>& json_record(std::type_identity<CachedModel>) {
  static const json::Record<CachedModel> r{
      "CachedModel",
      {json::field<&CachedModel::slug>("slug"), json::field<&CachedModel::display_name>("display_name"),
       json::field<&CachedModel::visibility>("visibility"), json::field<&CachedModel::priority>("priority"),
       json::field<&CachedModel::default_reasoning_level>("default_reasoning_level"),
       json::field<&CachedModel::supported_reasoning_levels>("supported_reasoning_levels", json::defaulted)}};
  return r;
}
const json::Record<ModelsCache>& json_record(std::type_identity<ModelsCache>) {
  static const json::Record<ModelsCache> r{"ModelsCache",
                                           {json::field<&ModelsCache::models>("models", json::defaulted)}};
  return r;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

void apply_login_status_text(AiCliStatus& status, std::string_view text) {
  const std::string lower = ascii_lower(text);
  const auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  if (has("logged in using chatgpt")) {
    status.logged_in = true;
    status.auth_method = "chatgpt";
    status.subscription = "ChatGPT";
  } else if (has("logged in using api key") || has("logged in with api key")) {
    status.logged_in = true;
    status.auth_method = "api-key";
  } else if (has("not logged in")) {
    status.logged_in = false;
  } else if (has("logged in")) {
    status.logged_in = true;
  } else {
    status.detail = "The Codex tool gave no sign-in state.";
  }
}

std::optional<CodexAuthClaims> read_auth_claims(const fs::path& home) {
  auto text = read_file(home / "auth.json");
  if (!text) return std::nullopt;
  auto auth = json::parse(*text);
  if (!auth) return std::nullopt;
  const json::Value* tokens = auth->find("tokens");
  const json::Value* token = tokens ? tokens->find("id_token") : nullptr;
  if (token == nullptr || !token->is_string()) return std::nullopt;
  const std::string_view jwt = token->as_string();
  const auto first = jwt.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = jwt.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64(payload);
  if (!bytes) return std::nullopt;
  auto claims = json::read_text<IdClaims>(*bytes);
  if (!claims) return std::nullopt;
  CodexAuthClaims out;
  out.email = non_empty(claims->email);
  if (claims->auth) {
    out.plan = non_empty(claims->auth->plan);
    if (claims->auth->organizations && !claims->auth->organizations->empty()) {
      const auto& orgs = *claims->auth->organizations;
      auto chosen = std::find_if(orgs.begin(), orgs.end(), [](const auto& o) { return o.is_default.value_or(false); });
      out.organization = non_empty((chosen != orgs.end() ? *chosen : orgs.front()).title);
    }
  }
  return out;
}

std::vector<AiModelOption> read_models_cache(const fs::path& home) {
  auto text = read_file(home / "models_cache.json");
  if (!text) return {};
  auto cache = json::read_text<ModelsCache>(*text);
  if (!cache) return {};
  std::vector<CachedModel> listed;
  for (auto& m : cache->models) {
    if (m.visibility == "list" && !m.slug.empty()) listed.push_back(std::move(m));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const CachedModel& a, const CachedModel& b) {
    if (!a.priority) return false;
    if (!b.priority) return true;
    return *a.priority < *b.priority;
  });
  std::vector<AiModelOption> out;
  for (auto& m : listed) {
    AiModelOption option;
    option.id = m.slug;
    option.name = m.display_name && !m.display_name->empty() ? *m.display_name : m.slug;
    for (auto& level : m.supported_reasoning_levels) {
      if (!level.effort.empty()) option.efforts.push_back(std::move(level.effort));
    }
    option.default_effort = m.default_reasoning_level;
    out.push_back(std::move(option));
  }
  return out;
}

void apply_auth_status_json(AiCliStatus& status, std::string_view text) {
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) {
    status.detail = "The Claude tool gave no sign-in state.";
    return;
  }
  auto answer = json::parse(text.substr(brace));
  if (!answer) {
    status.detail = "The Claude tool's sign-in state was unreadable.";
    return;
  }
  const json::Value* logged_in = answer->find("loggedIn");
  status.logged_in = logged_in && logged_in->is_bool() && logged_in->as_bool();
  status.email = text_member(*answer, "email");
  status.organization = text_member(*answer, "orgName");
  status.subscription = text_member(*answer, "subscriptionType");
  status.auth_method = text_member(*answer, "authMethod");
}

async::Task<AiCliStatus> codex_cli_status(process::GroupTracker* tracker, CliLimits limits) {
  AiCliStatus status;
  status.provider = AiProvider::Chatgpt;
  status.install_command = std::string(codex_install_command);
  auto program = find_codex();
  if (!program) co_return status;
  status.installed = true;
  fs::path codex = *program;
  std::vector<std::string> version_args{"--version"};
  auto version = co_await run_codex_probe(codex, std::move(version_args), tracker, limits.probe);
  if (!version) {
    status.detail = "The Codex tool did not answer: " + version.error();
    co_return status;
  }
  auto said = words(*version);
  if (!said.empty()) status.version = said.size() >= 2 ? said[1] : said[0];
  std::vector<std::string> login_args{"login", "status"};
  auto login = co_await run_codex_probe(codex, std::move(login_args), tracker, limits.probe);
  apply_login_status_text(status, login ? *login : login.error());
  if (status.logged_in && status.auth_method == "chatgpt") {
    if (auto home = codex_home()) {
      if (auto claims = read_auth_claims(*home)) {
        status.email = claims->email;
        status.organization = claims->organization;
        if (claims->plan) status.subscription = claims->plan;
      }
    }
  }
  if (auto home = codex_home()) status.models = read_models_cache(*home);
  co_return status;
}

async::Task<AiCliStatus> claude_cli_status(process::GroupTracker* tracker, CliLimits limits) {
  AiCliStatus status;
  status.provider = AiProvider::Claude;
  status.install_command = std::string(claude_install_command);
  auto launch = find_claude();
  if (!launch) co_return status;
  status.installed = true;
  ClaudeLaunch claude = *launch;
  std::vector<std::string> version_args{"--version"};
  auto version = co_await run_claude_probe(claude, std::move(version_args), tracker, limits.probe);
  if (!version) {
    status.detail = "The Claude tool did not answer: " + version.error();
    co_return status;
  }
  auto said = words(*version);
  if (!said.empty()) status.version = said[0];
  std::vector<std::string> auth_args{"auth", "status", "--json"};
  auto auth = co_await run_claude_probe(claude, std::move(auth_args), tracker, limits.probe);
  if (!auth) {
    status.detail = "Could not read the sign-in state: " + auth.error();
  } else {
    apply_auth_status_json(status, *auth);
  }
  co_return status;
}

}  // namespace kova::app::ai

namespace kova::app::commands {

async::Task<Result<JsonText>> ai_provider_status(Context& ctx, const domain::AiProvider& provider) {
  AppState& state = ctx.state();
  process::GroupTracker* tracker = &state.child_processes();
  ai::AiCliStatus status;
  if (provider == domain::AiProvider::Chatgpt) {
    status = co_await ai::codex_cli_status(tracker);
  } else {
    status = co_await ai::claude_cli_status(tracker);
  }
  co_return JsonText{json::to_json(status)};
}

}  // namespace kova::app::commands
