// Azure Speech text to speech: input rules, SSML and the request.
#include "kova/provider/azure_speech/speech.hpp"

#include <chrono>
#include <utility>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::azure_speech {

namespace {

using namespace std::chrono_literals;

// Binds a region to one endpoint, then turns a voice and a text into one SSML POST whose answer
// body becomes the audio. for_region comes first: it normalises the region, fills the base
// template and builds the HTTP client. synthesize then checks the key, builds the document and
// sends it through the shared endpoint; it does not call normalize_voice, so the caller does that
// beforehand. The client's fields are set at construction and synthesize is const, so calls leave
// nothing behind for each other. Failures are rebuilt by speech_error, which makes the retry flag
// depend on the kind alone.
constexpr std::string_view kTarget = "kova.speech";
constexpr std::string_view kAgent = "kova-zirurur/0.1";
constexpr std::size_t kMaxRegionBytes = 64;
constexpr std::size_t kMaxVoiceBytes = 96;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only Unavailable and Cancelled are worth another try. A 429 arrives as RateLimited and so leaves
// as not retryable, whatever flag the endpoint had put on it.
ProviderError speech_error(ProviderErrorKind kind) {
  const bool retryable = kind == ProviderErrorKind::Unavailable || kind == ProviderErrorKind::Cancelled;
  return ProviderError{retryable, ProviderId::AzureSpeech, kind};
}

std::shared_ptr<const RestEndpointOptions> endpoint_options() {
  RestEndpointOptions o;
  o.provider = ProviderId::AzureSpeech;
  o.body_cap = kMaxAudioBytes;
  o.log = FailureLog{std::string(kTarget), "synthesis_failed", "", FailureLog::Address::None};
  return RestEndpoint::shared_options(std::move(o));
}

}  // namespace

// The result becomes part of a host name, so a dot, slash, colon or "@" must not get through.
// Length is measured after trimming: 64 letters with spaces around them pass, 65 letters do not.
std::optional<std::string> normalize_region(std::string_view region) {
  std::string out = text::to_ascii_lower(text::trim(region));
  if (out.empty() || out.size() > kMaxRegionBytes) return std::nullopt;
  if (out.front() == '-' || out.back() == '-' || out.find("--") != std::string::npos) return std::nullopt;
  for (const char c : out) {
    if (!ascii_alnum(c) && c != '-') return std::nullopt;
  }
  return out;
}

// Case is kept, unlike in a region. The trimmed view still points into the argument, so the
// accepted bytes are copied on return.
std::optional<std::string> normalize_voice(std::string_view voice) {
  const std::string_view out = text::trim(voice);
  if (out.empty() || out.size() > kMaxVoiceBytes) return std::nullopt;
  for (const char c : out) {
    if (!ascii_alnum(c) && c != '-') return std::nullopt;
  }
  return std::string(out);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // Each of the three gives its own space, so a CR LF pair becomes two spaces.
      case '\t':
      case '\n':
      case '\r': out += ' '; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // Without the cast, a signed char would make the bytes of "é" negative and drop them as
        // control characters. 0x7F is above the limit and stays.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::string build_ssml(std::string_view voice, std::string_view text) {
  // The voice sits in a single-quoted attribute, so its apostrophes must be escaped too: v'1 is
  // written as v&apos;1.
  return "<speak version='1.0' xml:lang='en-US'><voice name='" + escape_xml(voice) + "'>" + escape_xml(text) +
         "</voice></speak>";
}

AzureSpeechClient::AzureSpeechClient(std::string region, std::string endpoint, std::shared_ptr<const RestEndpoint> rest)
    : region_(std::move(region)), endpoint_(std::move(endpoint)), rest_(std::move(rest)) {}

std::expected<std::shared_ptr<const AzureSpeechClient>, ProviderError> AzureSpeechClient::for_region(
    std::string_view region, std::string_view base_template) {
  auto normalized = normalize_region(region);
  if (!normalized) return std::unexpected(speech_error(ProviderErrorKind::InvalidRequest));
  std::string base(base_template);
  // The 8 is the length of "{region}", and only the first occurrence is replaced.
  if (const auto at = base.find("{region}"); at != std::string::npos) base.replace(at, 8, *normalized);
  auto client = http::Client::builder()
                    .user_agent(std::string(kAgent))
                    .connect_timeout(4s)
                    .timeout(8s)
                    .redirect(http::RedirectPolicy::none())
                    .build();
  if (!client) return std::unexpected(speech_error(ProviderErrorKind::Internal));
  // Built on the first call that gets this far and shared by later clients.
  static const auto options = endpoint_options();
  auto rest = std::make_shared<const RestEndpoint>(std::move(*client), options);
  return std::make_shared<const AzureSpeechClient>(std::move(*normalized), base + "/cognitiveservices/v1",
                                                   std::move(rest));
}

// key and text are views, both read before the co_await, so their bytes must still exist when the
// task starts running. voice is owned because it is returned after the wait.
async::Task<std::expected<SynthesizedSpeech, ProviderError>> AzureSpeechClient::synthesize(
    std::string_view key, std::string voice, std::string_view text, async::CancellationToken token) const {
  const std::string_view sent_key = text::trim(key);
  bool key_ok = !sent_key.empty();
  for (const char c : sent_key) {
    const auto u = static_cast<unsigned char>(c);
    // A line break inside the key would end the header line early. Trimming comes first, so outer
    // blanks do not count against the key.
    if (u < 0x20 || u == 0x7F) key_ok = false;
  }
  if (!key_ok) co_return std::unexpected(speech_error(ProviderErrorKind::Unauthorized));
  // This follows the key check, so an unusable key with a cancelled token reports Unauthorized.
  if (token.is_cancelled()) co_return std::unexpected(speech_error(ProviderErrorKind::Cancelled));
  http::Request request = http::Request::post(endpoint_, build_ssml(voice, text), "application/ssml+xml");
  request.headers.emplace_back("X-Microsoft-OutputFormat", std::string(kOutputFormat));
  request.secret_headers.add("Ocp-Apim-Subscription-Key", std::string(sent_key));
  request.secret_origin = http::origin_of(endpoint_);
  RestCall call;
  call.log_fields = {{"region", region_}};
  auto sending = rest_->send(std::move(request), std::move(token), std::move(call));
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (answer.error().failure == RestFailure::Status) {
      log::warn(kTarget, "synthesis_refused", {{"region", region_}, {"status", answer.error().status}});
    }
    ProviderErrorKind kind = answer.error().error.kind;
    // Both mean that an answer came but cannot be used as audio, so they replace the endpoint's
    // kind and are not retried.
    if (answer.error().failure == RestFailure::TooLarge || answer.error().failure == RestFailure::Unreadable)
      kind = ProviderErrorKind::MalformedResponse;
    co_return std::unexpected(speech_error(kind));
  }
  if (answer->body.empty()) co_return std::unexpected(speech_error(ProviderErrorKind::MalformedResponse));
  co_return SynthesizedSpeech{std::move(answer->body), std::move(voice)};
}

}  // namespace kova::provider::azure_speech
