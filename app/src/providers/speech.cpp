// Speech: the Azure rest state, the client of the region in use and the guarded Azure call.
#include "providers/speech.hpp"

#include <limits>
#include <utility>

#include "core/config.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "providers/endpoint_reach.hpp"
#include "core/wrapper_support.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::speech {

namespace {

// Puts each Azure synthesis through a gate that remembers how earlier calls ended.
// azure_synthesize reduces region and key to a fingerprint, asks SpeechService whether that
// fingerprint is resting, takes the region's client, checks text and voice, sends, and hands the
// outcome to record_outcome, which decides whether later calls are turned away. The rest state and
// the cached client sit behind separate mutexes that are never held together, nor across a
// co_await.
constexpr std::string_view kTarget = "kova.speech";

ProviderError speech_error(ProviderErrorKind kind) {
  return ProviderError{kind == ProviderErrorKind::Unavailable, provider::ProviderId::AzureSpeech, kind};
}

// These kinds start a rest on the first failure; other kinds have to add up to three.
bool refusal(ProviderErrorKind kind) {
  return kind == ProviderErrorKind::Unauthorized || kind == ProviderErrorKind::RateLimited ||
         kind == ProviderErrorKind::InvalidRequest;
}

}  // namespace

// Keeps one client, for the last region built. The lock covers the build, so concurrent callers
// for one region share a single client. A failed build leaves the previous client in place, and a
// replaced one lives on while a caller still holds its shared_ptr.
std::expected<std::shared_ptr<const AzureSpeechClient>, ProviderError> SpeechService::client_for_region(
    std::string_view region) {
  auto normalized = provider::azure_speech::normalize_region(region);
  if (!normalized) return std::unexpected(speech_error(ProviderErrorKind::InvalidRequest));
  std::lock_guard lock(client_mutex_);
  if (client_ && client_->first == *normalized) return client_->second;
  auto built = AzureSpeechClient::for_region(*normalized, base_template_);
  if (!built) return std::unexpected(built.error());
  client_.emplace(std::move(*normalized), *built);
  return *built;
}

// Also changes state: a new fingerprint, so a changed key or region, drops the old rest and count,
// and a rest found expired is cleared with its count.
bool SpeechService::is_rested(std::uint64_t fingerprint) {
  std::lock_guard lock(rest_mutex_);
  if (fingerprint != fingerprint_) {
    fingerprint_ = fingerprint;
    rest_end_.reset();
    failures_ = 0;
    return false;
  }
  if (!rest_end_) return false;
  if (async::now() < *rest_end_) return true;
  rest_end_.reset();
  failures_ = 0;
  return false;
}

void SpeechService::record_outcome(std::uint64_t fingerprint, std::optional<ProviderErrorKind> failure) {
  std::lock_guard lock(rest_mutex_);
  fingerprint_ = fingerprint;
  if (!failure) {
    failures_ = 0;
    rest_end_.reset();
    return;
  }
  // A cancelled call tells nothing about Azure, so it neither counts as a failure nor ends a rest.
  if (*failure == ProviderErrorKind::Cancelled) return;
  // Stops at the maximum, since wrapping to 0 would drop the count below the threshold of three.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (refusal(*failure)) {
    rest_end_ = async::now() + kRefusalRest;
    log::warn(kTarget, "azure_rested",
              {{"reason", "refused"}, {"kind", provider::kind_name(*failure)}, {"seconds", kRefusalRest.count()}});
    return;
  }
  // Failures of 1 and 2 pass without a rest and the third starts one; a success in between sets
  // the count back to 0.
  if (failures_ >= 3) {
    rest_end_ = async::now() + kUnreachableRest;
    log::warn(kTarget, "azure_rested",
              {{"reason", "unreachable"}, {"failures", failures_}, {"seconds", kUnreachableRest.count()}});
  }
}

void SpeechService::clear_rest() {
  std::lock_guard lock(rest_mutex_);
  rest_end_.reset();
  failures_ = 0;
}

// Key, region, text and voice are views, so the caller must keep their storage alive until the
// task has finished.
async::Task<std::expected<SynthesizedSpeech, ProviderError>> azure_synthesize(std::string_view key,
                                                                              std::string_view region,
                                                                              std::string_view text,
                                                                              std::string_view voice,
                                                                              SpeechService& service,
                                                                              async::CancellationToken token) {
  auto normalized = provider::azure_speech::normalize_region(region);
  if (!normalized) co_return std::unexpected(speech_error(ProviderErrorKind::InvalidRequest));
  const std::uint64_t fingerprint = credential_fingerprint(*normalized, key);
  // Calls turned away here are not recorded, so they cannot lengthen a rest.
  if (!service.reachable() || service.is_rested(fingerprint))
    co_return std::unexpected(speech_error(ProviderErrorKind::Unavailable));
  auto client = service.client_for_region(*normalized);
  if (!client) co_return std::unexpected(client.error());
  // Text and voice are checked here, before anything is recorded: a voice typed wrong must not
  // keep Azure resting once it is corrected.
  const std::string_view spoken = text::trim(text);
  if (spoken.empty() || text::char_count(spoken) > provider::azure_speech::kMaxTextChars)
    co_return std::unexpected(speech_error(ProviderErrorKind::InvalidRequest));
  auto voice_name = provider::azure_speech::normalize_voice(voice);
  if (!voice_name) co_return std::unexpected(speech_error(ProviderErrorKind::InvalidRequest));
  auto sending = (*client)->synthesize(key, std::move(*voice_name), spoken, std::move(token));
  auto outcome = co_await std::move(sending);
  // Recorded under the fingerprint taken before sending, so the outcome belongs to the credentials
  // actually used. An InvalidRequest answered by the client does start a rest, unlike the checks
  // above.
  service.record_outcome(fingerprint, outcome ? std::nullopt : std::optional(outcome.error().kind));
  co_return outcome;
}

std::shared_ptr<SpeechService> speech_service(AppState& state) {
  auto& slot = state.speech_service_slot();
  if (const auto* existing = slot.get()) return *existing;
  return slot.offer(std::make_shared<SpeechService>(state.config().endpoints.base_url("azure-speech.tts"),
                                                    endpoint_reachable(state.config(), "azure-speech.tts")));
}

// A vault failure is an error, while a missing key or region is an empty optional: a key stored
// without its region makes test_azure answer Unconfigured.
std::expected<std::optional<std::pair<secret_store::SecretBytes, secret_store::SecretBytes>>, AppError>
read_azure_speech_credentials(const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  auto key = credential_vault::read_secret(*vault, "azureSpeech.apiKey");
  if (!key) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  auto region = credential_vault::read_secret(*vault, "azureSpeech.region");
  if (!region) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  if (!*key || !*region) return std::nullopt;  // the one read is wiped with it
  return std::pair{std::move(**key), std::move(**region)};
}

}  // namespace kova::app::speech
