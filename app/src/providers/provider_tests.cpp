// The connection tests of LSE, Alpaca market data, Finnhub company news and Azure Speech.
#include "providers/provider_tests.hpp"

#include <fmt/format.h>

#include "core/credential_vault.hpp"
#include "providers/speech.hpp"
#include "providers/lse_clients.hpp"
#include "providers/provider_credentials.hpp"
#include "settings/settings_reads.hpp"
#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/settings.hpp"
#include "kova/storage/store.hpp"
#include "kova/async/runtime.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/log/log.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app {

namespace {

using namespace std::chrono_literals;
using domain::CredentialFieldId;
using domain::ProviderId;
using State = ProviderConnectionState;
using secret_store::SecretBytes;

// Answer caps; none is given for these probes.
constexpr std::size_t kSnapshotBytes = 1u << 20;  // one stock snapshot
constexpr std::size_t kNewsBytes = 4u << 20;      // a week of one company's news

// Sends the request on the command's own task, abandoned when the token (a child of the
// application's) is cancelled.
async::Task<provider::RestResult> send(const provider::RestEndpoint& endpoint, http::Request request,
                                       const async::CancellationToken& token) {
  co_return co_await endpoint.send(std::move(request), token.child_token());
}

enum class Outcome { Ok, Unauthorized, RateLimited, InvalidRequest, TimedOut, Redirected, Other };

// The common status table makes 401/403 Unauthorized, 429 RateLimited and 400/404
// InvalidRequest.
Outcome classify(const provider::RestResult& r) {
  if (r) return Outcome::Ok;
  if (r.error().cause == http::ErrorKind::TimedOut) return Outcome::TimedOut;
  // Not followed: the key is not sent there, and an answer from a host that never saw it says
  // nothing of the key.
  if (r.error().redirected()) return Outcome::Redirected;
  if (r.error().failure != provider::RestFailure::Status) return Outcome::Other;
  switch (r.error().error.kind) {
    case provider::ProviderErrorKind::Unauthorized: return Outcome::Unauthorized;
    case provider::ProviderErrorKind::RateLimited: return Outcome::RateLimited;
    case provider::ProviderErrorKind::InvalidRequest: return Outcome::InvalidRequest;
    default: return Outcome::Other;
  }
}

struct Answer {
  State state;
  std::string message;
};

// A vault value, trimmed, or nothing.
std::expected<std::optional<SecretBytes>, AppError> read_value(const AppState& state, std::string_view key) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  auto value = credential_vault::read_secret(*vault, key);
  if (!value) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  if (!value->has_value()) return std::optional<SecretBytes>();
  const auto trimmed = trim_unicode_space((*value)->view());
  if (trimmed.empty()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes::copy_of(trimmed));
}

http::ClientBuilder base_builder(const ProviderTestOptions& options, std::chrono::milliseconds connect,
                                 std::chrono::milliseconds total) {
  http::ClientBuilder b = http::Client::builder();
  b.user_agent(std::string(user_agent_text)).connect_timeout(connect).timeout(total);
  if (options.ca_pem) b.ca_pem(*options.ca_pem);
  return b;
}

// The test's endpoint: the keys go only to the origin of `base`, answers are read up to `cap`,
// and a failure is judged by the caller without a log record.
std::optional<provider::RestEndpoint> test_endpoint(http::ClientBuilder builder, ProviderId provider,
                                                    std::size_t cap, std::string_view base,
                                                    std::initializer_list<std::pair<const char*, const SecretBytes*>> keys) {
  auto client = builder.build();
  if (!client) return std::nullopt;
  provider::RestEndpointOptions o;
  o.provider = provider;
  o.body_cap = cap;
  for (const auto& [name, key] : keys) o.secret_headers.add(name, std::string(key->view()));
  o.secret_origin = std::string(base);
  return provider::RestEndpoint(std::move(*client), std::move(o));
}

void log_tested(std::string_view provider, State state) {
  if (log::enabled(log::Level::Info))
    log::info("kova.providers", "connection_tested", {{"provider", provider}, {"state", diagnostic_name(state)}});
}

// The registered LSE client's probe ("/usage"), with its spacing and rate-limit retries.
async::Task<std::expected<Answer, AppError>> test_lse(AppState& state, const ProviderTestOptions& options) {
  auto lse = lse_client(state, provider::ProviderCapability::Quote);
  if (!lse) {
    if (lse.error().kind() == AppErrorKind::ProviderUnconfigured) {
      co_return Answer{State::Unconfigured, "Store an LSE API key before testing the connection."};
    }
    co_return std::unexpected(lse.error());
  }
  auto token = state.shutdown_token().child_token();
  auto probe = co_await async::with_timeout((*lse)->test_connection(token), options.lse_deadline);
  // The deadline cancels the probe, which can then come back as its own "cancelled" rather
  // than as the timeout; nothing but the deadline or shutdown cancels it, so either way the
  // test ran out of time. No clock reading decides it.
  const bool timed_out = !probe || (!*probe && probe->error().kind == provider::ProviderErrorKind::Cancelled);
  Answer a{State::Unavailable, "LSE could not be reached with the stored configuration."};
  if (timed_out) {
    token.cancel();
    a.message = "LSE connection test timed out.";
  } else if (*probe) {
    a = {State::Connected, "LSE REST authentication succeeded."};
  } else if (probe->error().redirected) {
    a.message = provider::redirect_text("LSE") + ", so the key was not tested.";
  } else if (probe->error().kind == provider::ProviderErrorKind::Unauthorized) {
    a.message = "LSE rejected the stored API key.";
  } else if (probe->error().kind == provider::ProviderErrorKind::RateLimited) {
    a.message = "LSE is rate-limiting requests; try again later.";
  }
  log_tested("lse", a.state);
  co_return a;
}

async::Task<std::expected<Answer, AppError>> test_alpaca(AppState& state, const ProviderTestOptions& options) {
  auto id = read_value(state, "alpaca.apiKeyId");
  if (!id) co_return std::unexpected(id.error());
  auto secret = read_value(state, "alpaca.secretKey");
  if (!secret) co_return std::unexpected(secret.error());
  if (!id->has_value() || !secret->has_value())
    co_return Answer{State::Unconfigured, "Store both Alpaca paper credentials before testing the connection."};
  if (!http::valid_header_value((*id)->view()) || !http::valid_header_value((*secret)->view()))
    co_return std::unexpected(AppError(AppErrorKind::InvalidProviderCredential));
  const std::string base = state.config().endpoints.base_url("alpaca.data");
  auto endpoint = test_endpoint(base_builder(options, 5s, 12s), ProviderId::Alpaca, kSnapshotBytes, base,
                                {{"APCA-API-KEY-ID", &**id}, {"APCA-API-SECRET-KEY", &**secret}});
  if (!endpoint) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // Bound by the client's time limits only.
  const async::CancellationToken unbounded;
  const auto outcome = classify(co_await send(
      *endpoint, http::Request::get(base + "/v2/stocks/SPY/snapshot").with_query("feed", "iex"), unbounded));
  if (outcome == Outcome::Ok) co_return Answer{State::Connected, "Alpaca market-data authentication succeeded."};
  if (outcome == Outcome::Unauthorized)
    co_return Answer{State::Unavailable, "Alpaca rejected the stored paper credentials."};
  if (outcome == Outcome::Redirected)
    co_return Answer{State::Unavailable,
                     provider::redirect_text("Alpaca market data") + ", so the paper credentials were not tested."};
  co_return Answer{State::Unavailable, "Alpaca market data could not be reached with the stored configuration."};
}

std::string utc_date(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

async::Task<std::expected<Answer, AppError>> test_finnhub(AppState& state, const ProviderTestOptions& options,
                                                          std::chrono::sys_time<std::chrono::nanoseconds> now) {
  auto key = read_value(state, "finnhub.apiKey");
  if (!key) co_return std::unexpected(key.error());
  if (!key->has_value())
    co_return Answer{State::Unconfigured, "Store a Finnhub API key before testing the connection."};
  const Answer refused{State::Unavailable,
                       "Finnhub refused the request. The key is wrong, or company news is not on its plan."};
  if (!http::valid_header_value((*key)->view())) co_return refused;
  const std::string base = state.config().endpoints.base_url("finnhub.rest");
  auto endpoint =
      test_endpoint(base_builder(options, 5s, 12s), ProviderId::Finnhub, kNewsBytes, base, {{"X-Finnhub-Token", &**key}});
  if (!endpoint) co_return refused;
  const auto outcome = classify(co_await send(*endpoint,
                                     http::Request::get(base + "/api/v1/company-news")
                                         .with_query("symbol", "AAPL")
                                         .with_query("from", utc_date(now - std::chrono::days(7)))
                                         .with_query("to", utc_date(now)),
                                     state.shutdown_token()));
  if (outcome == Outcome::Ok)
    co_return Answer{State::Connected, "Finnhub accepted the key and returned company news."};
  if (outcome == Outcome::Unauthorized) co_return refused;
  if (outcome == Outcome::Redirected)
    co_return Answer{State::Unavailable, provider::redirect_text("Finnhub") + ", so the key was not tested."};
  co_return Answer{State::Unavailable, "Finnhub could not be reached with the stored configuration."};
}

// The voice of the speech settings, read on the blocking pool; blank when they cannot be read.
async::Task<std::string> stored_speech_voice(const AppState& state) {
  auto store = state.store();
  if (!store) co_return std::string();
  auto settings = co_await load_service_settings(*store);
  co_return settings ? settings->speech.voice : std::string();
}

// One short sentence through the speech call the application reads aloud with, on its shared
// state: the rest is cleared first so an earlier refusal does not hold the test back, and the
// test's outcome is recorded as any synthesis is (a refused key rests Azure for the reader too;
// checks made here, before Azure, record nothing).
async::Task<std::expected<Answer, AppError>> test_azure(AppState& state, const ProviderTestOptions& options) {
  auto read = [&state] { return speech::read_azure_speech_credentials(state); };
  auto credentials = co_await async::run_blocking(std::move(read));
  if (!credentials) co_return std::unexpected(credentials.error());
  Answer a{State::Unavailable, "Azure Speech could not be reached with the stored configuration."};
  if (!*credentials) {
    a = {State::Unconfigured, "Store both the Azure Speech key and its region before testing the connection."};
    log_tested("azure_speech", a.state);
    co_return a;
  }
  const auto& [key, region] = **credentials;
  std::string configured_voice;
  if (options.speech_voice) configured_voice = *options.speech_voice;
  else configured_voice = co_await stored_speech_voice(state);
  const std::string voice = domain::voice_or_default(configured_voice);
  auto service = speech::speech_service(state);
  service->clear_rest();
  auto speaking = speech::azure_synthesize(key.view(), region.view(), "Kova speech is connected.", voice, *service,
                                           state.shutdown_token().child_token());
  auto spoken = co_await std::move(speaking);
  if (spoken) {
    a = {State::Connected, "Azure synthesised " + std::to_string(spoken->audio.size()) + " bytes of audio as " +
                               spoken->voice + "."};
  } else {
    switch (spoken.error().kind) {
      case provider::ProviderErrorKind::InvalidRequest:
        a.message = "Azure refused the request. The voice " + voice + " may not exist in this region.";
        break;
      case provider::ProviderErrorKind::RateLimited:
        a.message = "Azure is rate-limiting this Speech resource; try again later.";
        break;
      case provider::ProviderErrorKind::Unauthorized:
        a.message = "Azure rejected the stored key. The key is wrong, or it belongs to a resource in another region.";
        break;
      default: break;
    }
  }
  log_tested("azure_speech", a.state);
  co_return a;
}

}  // namespace

async::Task<std::expected<ProviderTestResult, AppError>> test_provider(AppState& state,
                                                                       const domain::TestProviderInput& input,
                                                                       const ProviderTestOptions& options) {
  const auto tested_at = options.now ? options.now() : std::chrono::sys_time<std::chrono::nanoseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch());
  std::expected<Answer, AppError> answer;
  switch (input.provider_id) {
    case ProviderId::LondonStrategicEdge: answer = co_await test_lse(state, options); break;
    case ProviderId::Alpaca: answer = co_await test_alpaca(state, options); break;
    case ProviderId::Finnhub: answer = co_await test_finnhub(state, options, tested_at); break;
    case ProviderId::AzureSpeech: answer = co_await test_azure(state, options); break;
    default:
      answer = Answer{State::Unavailable, "Connection testing will be enabled with the " +
                                              std::string(provider_display_name(input.provider_id)) + " adapter."};
  }
  if (!answer) co_return std::unexpected(answer.error());
  co_return ProviderTestResult{std::string(json::enum_name(input.provider_id)), answer->state,
                            std::move(answer->message), tested_at};
}

}  // namespace kova::app
