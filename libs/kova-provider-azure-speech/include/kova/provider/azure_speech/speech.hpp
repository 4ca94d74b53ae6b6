// Azure Speech text to speech: the input rules, the SSML document and the client that sends one
// text with the user's key and answers MP3 bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider {
class RestEndpoint;
}

namespace kova::provider::azure_speech {

inline constexpr std::size_t kMaxTextChars = 400;
inline constexpr std::size_t kMaxAudioBytes = 2'097'152;
inline constexpr std::string_view kOutputFormat = "audio-24khz-48kbitrate-mono-mp3";

// Trimmed and in ASCII lower case; at most 64 bytes of letters, digits and "-", no "-" at either
// end and no "--". None otherwise.
std::optional<std::string> normalize_region(std::string_view region);
// Trimmed; 1 to 96 bytes of ASCII letters, digits and "-". None otherwise.
std::optional<std::string> normalize_voice(std::string_view voice);
// Tab, line feed and carriage return become a space, other control characters are dropped, and
// the five XML specials become entities.
std::string escape_xml(std::string_view text);
// <speak version='1.0' xml:lang='en-US'><voice name='VOICE'>TEXT</voice></speak>, both escaped.
std::string build_ssml(std::string_view voice, std::string_view text);

struct SynthesizedSpeech {
  std::string audio;  // the MP3 bytes as received
  std::string voice;  // the voice that was sent
};

class AzureSpeechClient {
 public:
  // `base_template` is the service's base with "{region}" where the region goes
  // ("https://{region}.tts.example"); a base without it serves every region (tests).
  // InvalidRequest when the region does not normalise, Internal when no HTTP client can be built.
  static std::expected<std::shared_ptr<const AzureSpeechClient>, ProviderError> for_region(
      std::string_view region, std::string_view base_template);

  const std::string& region() const noexcept { return region_; }
  const std::string& endpoint() const noexcept { return endpoint_; }

  // Sends the SSML of an already checked voice and text. The key is sent trimmed; a key that is
  // empty or holds a control character is Unauthorized and nothing is sent.
  async::Task<std::expected<SynthesizedSpeech, ProviderError>> synthesize(std::string_view key, std::string voice,
                                                                          std::string_view text,
                                                                          async::CancellationToken token) const;

  AzureSpeechClient(std::string region, std::string endpoint, std::shared_ptr<const RestEndpoint> rest);

 private:
  std::string region_;
  std::string endpoint_;  // base + "/cognitiveservices/v1"
  std::shared_ptr<const RestEndpoint> rest_;
};

}  // namespace kova::provider::azure_speech
