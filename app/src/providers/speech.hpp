// Speech: one short text read aloud through Azure Speech, around one application-wide state that
// keeps the client of the region in use and rests Azure after refusals (900 s) and after the
// third failure in a row of another kind (60 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/azure_speech/speech.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app {

class AppState;

namespace speech {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::azure_speech::AzureSpeechClient;
using provider::azure_speech::SynthesizedSpeech;

inline constexpr std::chrono::seconds kRefusalRest{900};
inline constexpr std::chrono::seconds kUnreachableRest{60};

class SpeechService {
 public:
  // `base_template`: the service's base with "{region}" where the region goes.
  // `reachable` false: Azure is never contacted (every call is Unavailable at once).
  explicit SpeechService(std::string base_template, bool reachable = true)
      : base_template_(std::move(base_template)), reachable_(reachable) {}
  bool reachable() const noexcept { return reachable_; }

  // The cached client when it serves this region, else a new one that replaces it.
  std::expected<std::shared_ptr<const AzureSpeechClient>, ProviderError> client_for_region(std::string_view region);
  // True while a rest set for this fingerprint lasts; another fingerprint ends the rest.
  bool is_rested(std::uint64_t fingerprint);
  // A success (no kind) clears the failures; a refusal rests 900 s; a third failure in a row of
  // another kind rests 60 s; a cancellation changes nothing.
  void record_outcome(std::uint64_t fingerprint, std::optional<ProviderErrorKind> failure);
  // Ends a rest and the run of failures (the connection test's fresh start); the fingerprint stays.
  void clear_rest();

 private:
  const std::string base_template_;
  const bool reachable_ = true;
  std::mutex client_mutex_;
  std::optional<std::pair<std::string, std::shared_ptr<const AzureSpeechClient>>> client_;  // under client_mutex_
  std::mutex rest_mutex_;
  std::optional<async::Instant> rest_end_;  // under rest_mutex_, like the two below
  std::uint32_t failures_ = 0;
  std::uint64_t fingerprint_ = 0;
};

// The Azure call between the rest check and the outcome record. A region that does not
// normalise, a rest, a client that cannot be built, and a text or voice that fails its check
// are answered without recording anything.
async::Task<std::expected<SynthesizedSpeech, ProviderError>> azure_synthesize(std::string_view key,
                                                                              std::string_view region,
                                                                              std::string_view text,
                                                                              std::string_view voice,
                                                                              SpeechService& service,
                                                                              async::CancellationToken token);

// The speech service of the application, built on first use.
std::shared_ptr<SpeechService> speech_service(AppState& state);

// The stored Azure Speech key and region exactly as stored; none when either is missing (the one
// read is wiped). CredentialVaultUnavailable without a vault, CredentialOperationFailed when a read
// fails. Blocking.
std::expected<std::optional<std::pair<secret_store::SecretBytes, secret_store::SecretBytes>>, AppError>
read_azure_speech_credentials(const AppState& state);

}  // namespace speech
}  // namespace kova::app
