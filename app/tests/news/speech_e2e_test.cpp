// End to end: synthesize_speech through the real executable against a loopback Azure fake: null
// without credentials, audio, then null after a 401 without a second request.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// One running executable goes through every step in order, since each call depends on what the
// earlier ones left behind: the stored credentials, the fake's current route and the rest begun by
// a refusal. The fake keeps the requests it receives, which shows which answers involved Azure at
// all.
TEST(SpeechEndToEnd, AudioThenThePlatformVoiceAfterARefusal) {
  testkit::FakeServer azure{{.tls = true}};
  // The fake serves TLS, so the executable is given its CA; otherwise the handshake would fail
  // before any request.
  test_support::HeadlessApp kova{{.endpoints = {{"azure-speech.tts", azure.base_url()}}, .extra_ca_pem = azure.ca_pem()}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const std::string request = R"({"request":{"text":"  Fed holds rates  "}})";
  auto unconfigured = kova.call("synthesize_speech", request);
  ASSERT_TRUE(unconfigured.ok) << unconfigured.line;
  EXPECT_TRUE(unconfigured.result.is_null());
  for (const auto& [field, value] : {std::pair{"apiKey", "key-1"}, std::pair{"region", "WestEurope"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"azureSpeech","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  azure.route("POST", "/cognitiveservices/v1", Reply::text("ID3", "audio/mpeg"));
  auto spoken = kova.call("synthesize_speech", request);
  ASSERT_TRUE(spoken.ok) << spoken.line;
  // The three bytes "ID3" (49 44 33 in hex) are "SUQz" in base64, with no padding.
  EXPECT_EQ(json::to_string(spoken.result),
            R"({"audioBase64":"SUQz","mimeType":"audio/mpeg","voice":"en-US-AvaMultilingualNeural"})");
  // The spaces around the text in the request are gone from the SSML.
  EXPECT_EQ(azure.requests().at(0).body,
            "<speak version='1.0' xml:lang='en-US'><voice name='en-US-AvaMultilingualNeural'>Fed holds rates</voice></speak>");
  azure.route("POST", "/cognitiveservices/v1", Reply::status_only(401));
  for (int i = 0; i < 2; ++i) {
    auto fallback = kova.call("synthesize_speech", request);
    ASSERT_TRUE(fallback.ok) << fallback.line;
    EXPECT_TRUE(fallback.result.is_null());
  }
  // One request for the audio and one for the first 401: the call without credentials sent none
  // either.
  EXPECT_EQ(azure.request_count(), 2u);  // the second refusal came from the rest, not from Azure
  EXPECT_TRUE(kova.wait_err("event=azure_rested reason=refused kind=Unauthorized seconds=900")) << kova.err();
  // Blank text is an error, not a null result, even while Azure is rested.
  auto blank = kova.call("synthesize_speech", R"({"request":{"text":"   "}})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.result.find("code")->as_string(), "speech_request_invalid");
}

}  // namespace
}  // namespace kova::app
