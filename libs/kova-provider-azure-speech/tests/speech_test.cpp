// Azure Speech: the input rules, the SSML document, and the client against a loopback fake
// (request bytes and headers, the status table, empty and oversized answers, unusable keys).
#include <gtest/gtest.h>

#include <string>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/azure_speech/speech.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::azure_speech {
namespace {

using testkit::Reply;

// Checks the pure input rules first, then runs the client against a local fake server and compares
// what was sent with what came back. Each client test goes through AzureFixture, whose speak
// builds a client, runs one synthesis on the runtime and blocks until it ends. A route has to be
// registered on the fake before speak is called, and the requests it recorded are read afterwards.
// Errors are compared by kind, and the request count shows whether anything was sent.
TEST(AzureSpeech, RegionsVoicesAndEscapes) {
  struct RegionCase {
    std::string in;
    std::optional<std::string> out;
  };
  const RegionCase regions[] = {{"  WestEurope ", "westeurope"}, {"east-us-2", "east-us-2"}, {"", std::nullopt},
                                {"west europe", std::nullopt},   {"west_us", std::nullopt},  {"-west", std::nullopt},
                                {"west-", std::nullopt},         {"a--b", std::nullopt},      {std::string(64, 'a'), std::string(64, 'a')},
                                {std::string(65, 'a'), std::nullopt}, {"eu\x01", std::nullopt}};
  for (const auto& c : regions) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_region(c.in), c.out);
  }
  EXPECT_EQ(normalize_voice(" en-US-AvaMultilingualNeural "), "en-US-AvaMultilingualNeural");
  EXPECT_EQ(normalize_voice("en US"), std::nullopt);
  EXPECT_EQ(normalize_voice(std::string(97, 'a')), std::nullopt);
  EXPECT_EQ(normalize_voice(""), std::nullopt);
  EXPECT_EQ(escape_xml(std::string("a&b'c<d>e\"f\tg\nh\ri") + '\0' + "j\x7f" + "é"),
            "a&amp;b&apos;c&lt;d&gt;e&quot;f g h ij\x7f" "é");
  EXPECT_EQ(build_ssml("v'1", "Fed <holds>"),
            "<speak version='1.0' xml:lang='en-US'><voice name='v&apos;1'>Fed &lt;holds&gt;</voice></speak>");
}

// Each instance has its own server, so recorded requests and counts start from nothing.
struct AzureFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer azure;

  std::expected<SynthesizedSpeech, ProviderError> speak(std::string_view key, std::string text = "Hello & bye") {
    // The region is given untrimmed and in mixed case to pass through normalisation. The fake's
    // base has no "{region}", so the region does not alter the address.
    auto client = AzureSpeechClient::for_region(" WestEurope ", azure.base_url());
    EXPECT_TRUE(client.has_value());
    // The coroutine takes everything as parameters and captures nothing, so its frame owns the
    // client, the key and the text. synthesize only holds views of k and t, which stay valid here
    // until it has finished.
    auto call = [](std::shared_ptr<const AzureSpeechClient> c, std::string k,
                   std::string t) -> async::Task<std::expected<SynthesizedSpeech, ProviderError>> {
      co_return co_await c->synthesize(k, "en-US-AvaMultilingualNeural", t, async::CancellationToken());
    };
    // Blocking here keeps the fixture's server and runtime alive for the whole call.
    return *runtime.spawn(call(*client, std::string(key), std::move(text))).join_blocking();
  }
};

// Covers the successful path: one request with the escaped text, and the answer's bytes returned
// unchanged with the voice that was sent.
TEST(AzureSpeechClient, SendsTheSsmlWithItsHeadersAndReturnsTheAudio) {
  AzureFixture f;
  f.azure.route("POST", "/cognitiveservices/v1", Reply::text("MP3", "audio/mpeg"));
  auto spoken = f.speak("  key-1 ");
  ASSERT_TRUE(spoken.has_value());
  EXPECT_EQ(spoken->audio, "MP3");
  EXPECT_EQ(spoken->voice, "en-US-AvaMultilingualNeural");
  // at(0) throws when nothing was recorded, so a request that never arrived fails the test here.
  const auto request = f.azure.requests().at(0);
  EXPECT_EQ(request.body,
            "<speak version='1.0' xml:lang='en-US'><voice name='en-US-AvaMultilingualNeural'>Hello &amp; bye</voice></speak>");
  EXPECT_EQ(request.header("Ocp-Apim-Subscription-Key"), "key-1");  // sent trimmed
  EXPECT_EQ(request.header("Content-Type"), "application/ssml+xml");
  EXPECT_EQ(request.header("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
  EXPECT_EQ(request.header("User-Agent"), "kova-zirurur/0.1");
}

TEST(AzureSpeechClient, StatusesBodiesAndKeysGiveTheirKinds) {
  struct Case {
    std::string name;
    Reply reply;
    std::string key;
    ProviderErrorKind kind;
    // False for keys that are refused before a request is built. Their route would answer with
    // good audio, so a key let through would show up as a success.
    bool sent;
  };
  const Case cases[] = {
      {"400", Reply::status_only(400), "k", ProviderErrorKind::InvalidRequest, true},
      {"401", Reply::status_only(401), "k", ProviderErrorKind::Unauthorized, true},
      {"403", Reply::status_only(403), "k", ProviderErrorKind::Unauthorized, true},
      {"404", Reply::status_only(404), "k", ProviderErrorKind::InvalidRequest, true},
      {"429", Reply::status_only(429), "k", ProviderErrorKind::RateLimited, true},
      {"503", Reply::status_only(503), "k", ProviderErrorKind::Unavailable, true},
      {"302", Reply::redirect(302, "/elsewhere"), "k", ProviderErrorKind::Unavailable, true},
      {"empty", Reply::text("", "audio/mpeg"), "k", ProviderErrorKind::MalformedResponse, true},
      {"2 MiB + 1", Reply::text(std::string(kMaxAudioBytes + 1, 'x'), "audio/mpeg"), "k",
       ProviderErrorKind::MalformedResponse, true},
      {"blank key", Reply::text("MP3"), "   ", ProviderErrorKind::Unauthorized, false},
      {"control in key", Reply::text("MP3"), "k\x01y", ProviderErrorKind::Unauthorized, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the counts below from adding up across cases.
    AzureFixture f;
    f.azure.route("POST", "/cognitiveservices/v1", c.reply);
    auto spoken = f.speak(c.key);
    ASSERT_FALSE(spoken.has_value());
    EXPECT_EQ(spoken.error().kind, c.kind);
    // Exactly one request is expected even for 503, whose kind is retryable: the flag is advice to
    // the caller and the client does not repeat the call itself.
    EXPECT_EQ(f.azure.request_count(), c.sent ? 1u : 0u);
  }
  // Exactly 2 MiB is audio.
  AzureFixture f;
  // The cap is inclusive: 2,097,152 bytes pass, while the case above with one byte more is
  // MalformedResponse.
  f.azure.route("POST", "/cognitiveservices/v1", Reply::text(std::string(kMaxAudioBytes, 'x'), "audio/mpeg"));
  EXPECT_TRUE(f.speak("k").has_value());
}

// The key and the text are never carried to another port: the synthesis fails and the other
// host receives nothing.
TEST(AzureSpeechClient, ARedirectToAnotherHostIsNotFollowed) {
  // These two statuses tell a client to repeat the same method and body, so following one would
  // send the whole SSML again.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    AzureFixture f;
    testkit::FakeServer elsewhere;
    // The second server would answer with valid audio, so a followed redirect would make the call
    // succeed and fail the assertion below.
    elsewhere.route("POST", "/cognitiveservices/v1", Reply::text("MP3", "audio/mpeg"));
    f.azure.route("POST", "/cognitiveservices/v1", Reply::redirect(status, elsewhere.base_url() + "/cognitiveservices/v1"));
    auto spoken = f.speak("key-1");
    ASSERT_FALSE(spoken.has_value());
    // A redirect that is not followed counts as a non-2xx status, which gives Unavailable.
    EXPECT_EQ(spoken.error().kind, ProviderErrorKind::Unavailable);
    EXPECT_EQ(f.azure.request_count(), 1u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

}  // namespace
}  // namespace kova::provider::azure_speech
