// End to end: test_provider through the real executable reaches each service's loopback fake
// (plain HTTP, and HTTPS trusted through the extra trust anchor) and answers what the fake said.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

struct Service {
  const char* provider;
  std::vector<std::pair<const char*, const char*>> credentials;  // field, value
  const char* method;
  const char* path;
  const char* secret_header;  // carries the stored key
  const char* connected;      // the sentence of a 200 answer
  const char* refused;        // the sentence of a 401 answer
  const char* ok_body = "mp3!";  // what the fake answers with 200 (LSE reads its usage as JSON)
  const char* ok_type = "audio/mpeg";
};

const Service services[] = {
    {"londonStrategicEdge", {{"apiKey", "lse-e2e"}}, "GET", "/vault/usage", "x-api-key",
     "LSE REST authentication succeeded.", "LSE rejected the stored API key.", "{}", "application/json"},
    {"alpaca", {{"apiKeyId", "alpaca-id-e2e"}, {"secretKey", "alpaca-secret-e2e"}}, "GET",
     "/v2/stocks/SPY/snapshot", "APCA-API-KEY-ID", "Alpaca market-data authentication succeeded.",
     "Alpaca rejected the stored paper credentials."},
    {"finnhub", {{"apiKey", "finnhub-e2e"}}, "GET", "/api/v1/company-news", "X-Finnhub-Token",
     "Finnhub accepted the key and returned company news.",
     "Finnhub refused the request. The key is wrong, or company news is not on its plan."},
};

const Service azure_speech = {"azureSpeech", {{"apiKey", "azure-e2e"}, {"region", "westeurope"}}, "POST",
                              "/cognitiveservices/v1", "Ocp-Apim-Subscription-Key",
                              "Azure synthesised 4 bytes of audio as en-US-AvaMultilingualNeural.",
                              "Azure rejected the stored key. The key is wrong, or it belongs to a resource in "
                              "another region."};

std::string input_of(const Service& s) { return std::string(R"({"input":{"providerId":")") + s.provider + R"("}})"; }

// Stores the credentials, then a 200 and a 401 of the fake give the two sentences.
void check_service(test_support::HeadlessApp& kova, testkit::FakeServer& fake, const Service& s) {
  SCOPED_TRACE(s.provider);
  for (const auto& [field, value] : s.credentials) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + s.provider +
                                                           R"(","fieldId":")" + field + R"(","value":")" + value +
                                                           R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  const std::size_t before = fake.request_count();
  fake.route(s.method, s.path, Reply::text(s.ok_body, s.ok_type));
  auto connected = kova.call("test_provider", input_of(s));
  ASSERT_TRUE(connected.ok) << connected.line;
  EXPECT_EQ(connected.result.find("state")->as_string(), "connected") << connected.line;
  EXPECT_EQ(connected.result.find("message")->as_string(), s.connected);
  ASSERT_EQ(fake.request_count(), before + 1);
  const auto request = fake.requests().back();
  EXPECT_EQ(request.path, s.path);
  EXPECT_EQ(request.header(s.secret_header), s.credentials.front().second);

  fake.route(s.method, s.path, Reply::status_only(401));
  auto refused = kova.call("test_provider", input_of(s));
  ASSERT_TRUE(refused.answered) << "no answer";
  ASSERT_TRUE(refused.ok) << refused.line;
  EXPECT_EQ(refused.result.find("state")->as_string(), "unavailable");
  EXPECT_EQ(refused.result.find("message")->as_string(), s.refused);
  EXPECT_EQ(fake.request_count(), before + 2);
}

TEST(ProviderTestsEndToEnd, EachConnectionTestReachesItsFakeAndReadsTheAnswer) {
  testkit::FakeServer plain;
  testkit::FakeServer secure({.tls = true});  // Finnhub over HTTPS with the test authority
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", plain.base_url() + "/vault"},
                                                // The data host only: with credentials stored the news
                                                // stream starts, and it is not what is counted here.
                                                {"alpaca.data", plain.base_url()},
                                                {"finnhub", secure.base_url()}},
                                  .extra_ca_pem = secure.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (const auto& s : services) check_service(kova, std::string_view(s.provider) == "finnhub" ? secure : plain, s);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  const std::string err = kova.err();
  for (const auto& s : services)
    for (const auto& c : s.credentials) EXPECT_EQ(err.find(c.second), std::string::npos) << c.second;
}

// Each keyed test redirected to another port: the key is not sent there and that host's answer
// (which would have passed) is not taken for the service's; the test says what happened.
TEST(ProviderTestsEndToEnd, AKeyedTestRedirectedElsewhereSaysSoAndSendsNothingThere) {
  const std::pair<const char*, const char*> redirected[] = {
      {"londonStrategicEdge", "LSE answered with a redirect to another address, so the key was not tested."},
      {"alpaca",
       "Alpaca market data answered with a redirect to another address, so the paper credentials were not tested."},
      {"finnhub", "Finnhub answered with a redirect to another address, so the key was not tested."},
  };
  testkit::FakeServer plain;
  testkit::FakeServer secure({.tls = true});
  testkit::FakeServer plain_elsewhere;
  testkit::FakeServer secure_elsewhere({.tls = true});
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", plain.base_url() + "/vault"},
                                                {"alpaca.data", plain.base_url()},
                                                {"finnhub", secure.base_url()}},
                                  .extra_ca_pem = secure.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (std::size_t i = 0; i < std::size(services); ++i) {
    const Service& s = services[i];
    SCOPED_TRACE(s.provider);
    const bool tls = std::string_view(s.provider) == "finnhub";
    testkit::FakeServer& own = tls ? secure : plain;
    testkit::FakeServer& elsewhere = tls ? secure_elsewhere : plain_elsewhere;
    for (const auto& [field, value] : s.credentials) {
      auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + s.provider +
                                                             R"(","fieldId":")" + field + R"(","value":")" + value +
                                                             R"("}})");
      ASSERT_TRUE(stored.ok) << stored.line;
    }
    elsewhere.route(s.method, s.path, Reply::text(s.ok_body, s.ok_type));
    // 300, 305 and 399 are not followed at all: still redirects, named as such.
    for (const int status : {307, 308, 300, 305, 399}) {
      SCOPED_TRACE(status);
      own.route(s.method, s.path, Reply::redirect(status, elsewhere.base_url() + s.path));
      auto answer = kova.call("test_provider", input_of(s));
      ASSERT_TRUE(answer.ok) << answer.line;
      EXPECT_EQ(answer.result.find("state")->as_string(), "unavailable") << answer.line;
      EXPECT_EQ(answer.result.find("message")->as_string(), redirected[i].second);
    }
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  // Not even a connection: no byte of any key reached those hosts.
  EXPECT_EQ(plain_elsewhere.accepted_connections(), 0u);
  EXPECT_EQ(secure_elsewhere.accepted_connections(), 0u);
}

// Twice in a row: the speech voice read once released a shared reference too often on the second
// run, and the second test never answered. The test shares the reader's rest: after its refusal
// headlines are read by the platform's voice without asking Azure, and the next test, which starts
// from a cleared rest, brings Azure back for both.
TEST(ProviderTestsEndToEnd, AzureSpeechReachesItsFakeTwice) {
  testkit::FakeServer fake;
  test_support::HeadlessApp kova({.endpoints = {{"azure-speech", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  check_service(kova, fake, azure_speech);
  const std::string headline = R"({"request":{"text":"Fed holds rates"}})";
  auto rested = kova.call("synthesize_speech", headline);
  ASSERT_TRUE(rested.ok) << rested.line;
  EXPECT_TRUE(rested.result.is_null());
  EXPECT_EQ(fake.request_count(), 2u);
  fake.route("POST", "/cognitiveservices/v1", Reply::text("mp3!", "audio/mpeg"));
  auto again = kova.call("test_provider", input_of(azure_speech));
  ASSERT_TRUE(again.ok) << again.line;
  EXPECT_EQ(again.result.find("message")->as_string(), azure_speech.connected);
  auto spoken = kova.call("synthesize_speech", headline);
  ASSERT_TRUE(spoken.ok) << spoken.line;
  EXPECT_FALSE(spoken.result.is_null());
  EXPECT_EQ(fake.request_count(), 4u);
}

}  // namespace
}  // namespace kova::app
