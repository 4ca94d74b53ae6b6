// Provider connection tests against loopback fakes: the requests each test sends and the
// sentence it answers for success, refusal, rate limits, failures and time-outs.
#include "providers/provider_tests.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/settings.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "providers/speech.hpp"
#include "command_harness.hpp"
#include "kova/async/runtime.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using domain::ProviderId;
using testkit::Reply;
using State = ProviderConnectionState;

// A plain function, because its address goes into the test options. The date shows up in the
// expectations: testedAt is 2026-03-05T01:00:00Z, and the Finnhub week ends on 2026-03-05.
std::chrono::sys_time<std::chrono::nanoseconds> fixed_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(1);
}

// Every tested service answered by the one fake.
AppConfig config_for(const testkit::FakeServer& server) {
  // One fake can stand in for all the services because their paths differ. LSE's base includes
  // /vault, so its probe arrives as /vault/usage.
  const std::string base = server.base_url();
  AppConfig config;
  config.endpoints = *Endpoints::with_overrides(R"({"lse.rest":")" + base + R"(/vault","alpaca":")" + base +
                                                R"(","finnhub":")" + base + R"(","azure-speech":")" + base + R"("})");
  return config;
}

// Member order matters. state_ is built from the address of server_, so the fake comes first;
// runtime_ comes last and is therefore destroyed first, before the state and the fake that its
// tasks use.
class ProviderTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault's key lives in a file under the temporary directory, so each test has its own and
    // leaves nothing in the system's keystore.
    auto keystore = os_keystore::key_file_keystore(root_ / "key");
    vault_ = *credential_vault::open(root_, *keystore);
    // The fixture and the state share one vault, so a credential stored later in a test is seen by
    // the next run without installing the vault again.
    state_.install_vault(vault_);
    options_.now = &fixed_now;
  }

  // Writes straight to the vault rather than through the command that stores credentials, which
  // lets a test plant values such as a key with a line break. A failed assertion ends this helper
  // only, not the test that called it.
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(credential_vault::write_secret(*vault_, key, secret_store::SecretBytes::copy_of(value)));
  }
  // The test as a task of the runtime, waited for from this thread (not a worker).
  std::expected<ProviderTestResult, AppError> check(AppState& state, ProviderId id) {
    // The temporary input lives until the end of the full expression, which covers the whole
    // block_on. A spawned task would outlast it, which is why the time-out test names its input.
    auto done = runtime_.block_on(test_provider(state, domain::TestProviderInput{id}, options_));
    // A task that did not finish is folded into ProviderOperationFailed, so a caller sees a single
    // layer of error.
    if (!done) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    return std::move(*done);
  }
  // For tests that expect an answer. An error is recorded as a failure with its diagnostic, and an
  // empty result is returned so that the remaining checks still run. Tests that expect an error
  // call check instead.
  ProviderTestResult run(ProviderId id) {
    auto r = check(state_, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().diagnostic());
    return r ? *r : ProviderTestResult{};
  }

  test_support::TempDir tmp_{"kova-provider-tests"};
  fs::path root_ = tmp_.path();
  testkit::FakeServer server_;
  AppState state_{config_for(server_)};
  std::shared_ptr<CredentialVault> vault_;
  ProviderTestOptions options_;
  // The third option is the clock: null here, a manual clock in the time-out test.
  async::Runtime runtime_{async::RuntimeOptions{2, 2, nullptr}};
};

TEST_F(ProviderTests, ProvidersWithoutATestAnswerAtOnceWithoutARequest) {
  // No credential is stored, yet the state is Unavailable and not Unconfigured: for these
  // providers a key would change nothing.
  for (auto id : {ProviderId::YFinance, ProviderId::SecEdgar, ProviderId::Fred, ProviderId::Cftc, ProviderId::DoltHub,
                  ProviderId::InteractiveBrokers}) {
    SCOPED_TRACE(static_cast<int>(id));
    auto r = run(id);
    EXPECT_EQ(r.state, State::Unavailable);
    // Only the common start is compared, since the end of the sentence names the provider's
    // adapter. The CFTC result below pins one sentence in full.
    EXPECT_TRUE(r.message.starts_with("Connection testing will be enabled with the ")) << r.message;
    EXPECT_EQ(r.tested_at, fixed_now());
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // Pins the exact JSON, including the field names, their order and the time in UTC with whole
  // seconds.
  EXPECT_EQ(provider_test_result_json(run(ProviderId::Cftc)),
            R"({"providerId":"cftc","state":"unavailable","message":"Connection testing will be enabled with the CFTC Public Reporting adapter.","testedAt":"2026-03-05T01:00:00Z"})");
}

TEST_F(ProviderTests, LseProbesThroughTheRegisteredClientAndReadsTheOutcome) {
  log::Capture capture;
  auto none = run(ProviderId::LondonStrategicEdge);
  EXPECT_EQ(none.state, State::Unconfigured);
  EXPECT_EQ(none.message, "Store an LSE API key before testing the connection.");
  // A missing LSE key leaves no log line, unlike the Azure test, which logs its Unconfigured
  // outcome.
  EXPECT_TRUE(capture.lines("kova.providers").empty());
  store("lse.apiKey", "line\nbreak");
  // Goes through check because an error is expected here: a key with a line break cannot be sent
  // as a header, and it fails the call instead of giving an Unavailable result.
  auto refused = check(state_, ProviderId::LondonStrategicEdge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidProviderCredential);

  // The spaces around the key are there on purpose; the header checked below must carry it
  // trimmed, as "lse-key".
  store("lse.apiKey", " lse-key ");
  struct Case {
    int status;
    State state;
    const char* message;
    std::size_t requests;  // a rate-limited probe is tried three times
  } cases[] = {
      {200, State::Connected, "LSE REST authentication succeeded.", 1},
      {401, State::Unavailable, "LSE rejected the stored API key.", 1},
      {403, State::Unavailable, "LSE rejected the stored API key.", 1},
      {429, State::Unavailable, "LSE is rate-limiting requests; try again later.", 3},
      {500, State::Unavailable, "LSE could not be reached with the stored configuration.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Cleared for each case so that the log can be compared as a whole. The 429 case sends three
    // requests and must still log a single line: the event belongs to the test, not to each try.
    capture.clear();
    const auto before = server_.request_count();
    // Routing the same method and path again replaces the previous reply, so each case sees only
    // its own status.
    server_.route("GET", "/vault/usage", Reply{.status = c.status, .body = "{}"});
    auto r = run(ProviderId::LondonStrategicEdge);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(server_.request_count() - before, c.requests);
    EXPECT_EQ(capture.lines("kova.providers"),
              std::vector<std::string>{"event=connection_tested provider=lse state=" +
                                       std::string(diagnostic_name(c.state))});
  }
  // The first recorded request is the one of the 200 case. That it carries "lse-key" also shows
  // that the runs with no key and with the broken key sent nothing.
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].target, "/vault/usage");
  EXPECT_EQ(requests[0].header("x-api-key"), "lse-key");
  EXPECT_EQ(requests[0].header("user-agent"), "kova-zirurur/0.1");
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("lse-key"), std::string::npos);
}

// The deadline runs on a manual clock and passes only once the probe is in flight, so the
// answer does not depend on how busy the machine is.
TEST_F(ProviderTests, LseTimesOutAfterItsDeadline) {
  store("lse.apiKey", "k");
  // The fake accepts the request and never replies, so only the deadline can end the probe.
  server_.route("GET", "/vault/usage", Reply{.never = true});
  auto clock = std::make_shared<async::ManualClock>();
  // The runtime and the test share this clock; time stands still for the task until the test
  // advances it.
  async::Runtime manual{async::RuntimeOptions{2, 2, clock}};
  log::Capture capture;
  const domain::TestProviderInput input{ProviderId::LondonStrategicEdge};  // outlives the task
  // Spawned rather than blocked on, because this thread has to move the clock while the task
  // waits.
  auto running = manual.spawn(test_provider(state_, input, options_));
  ASSERT_TRUE(testkit::wait_until([&] { return server_.request_count() == 1; }));
  // A recorded request does not yet prove that the deadline is being waited for. If the clock
  // moved before the sleeper was registered, the deadline would be counted from the later time and
  // the join below would not return.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Exactly the deadline and no more, so this also pins that the time-out fires at the deadline
  // and not after it.
  clock->advance(options_.lse_deadline);
  auto done = running.join_blocking();
  // Two layers again: first that the task finished, then that the test gave a result. A time-out
  // is a result, not an error. The reference r points into done, which must stay alive.
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().diagnostic();
  const auto& r = **done;
  EXPECT_EQ(r.state, State::Unavailable);
  EXPECT_EQ(r.message, "LSE connection test timed out.");
  // The time of the test comes from options_.now, so advancing the manual clock does not shift it.
  EXPECT_EQ(r.tested_at, fixed_now());
  EXPECT_EQ(capture.lines("kova.providers"),
            std::vector<std::string>{"event=connection_tested provider=lse state=Unavailable"});
}

// One key of the two counts as unconfigured, and the sentence asks for both rather than naming the
// missing one.
TEST_F(ProviderTests, AlpacaNeedsBothKeysAndSendsThemAsHeaders) {
  store("alpaca.apiKeyId", "PKID");
  auto partial = run(ProviderId::Alpaca);
  EXPECT_EQ(partial.state, State::Unconfigured);
  EXPECT_EQ(partial.message, "Store both Alpaca paper credentials before testing the connection.");
  store("alpaca.secretKey", "SECRET");
  // Unlike LSE, Alpaca has no sentence of its own for a rate limit: a 429 reads as not reachable.
  struct Case {
    int status;
    State state;
    const char* message;
  } cases[] = {
      {200, State::Connected, "Alpaca market-data authentication succeeded."},
      {403, State::Unavailable, "Alpaca rejected the stored paper credentials."},
      {401, State::Unavailable, "Alpaca rejected the stored paper credentials."},
      {429, State::Unavailable, "Alpaca market data could not be reached with the stored configuration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.route("GET", "/v2/stocks/SPY/snapshot", Reply::status_only(c.status));
    auto r = run(ProviderId::Alpaca);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
  // The first request belongs to the 200 case. It carries the secret stored after the partial run,
  // so that run sent nothing.
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.target, "/v2/stocks/SPY/snapshot?feed=iex");
  EXPECT_EQ(req.header("APCA-API-KEY-ID"), "PKID");
  EXPECT_EQ(req.header("APCA-API-SECRET-KEY"), "SECRET");
}

TEST_F(ProviderTests, FinnhubAsksForAWeekOfCompanyNews) {
  auto none = run(ProviderId::Finnhub);
  EXPECT_EQ(none.message, "Store a Finnhub API key before testing the connection.");
  // The escape ends at \x01 because "k" is not a hexadecimal digit; a letter from a to f in its
  // place would be read as part of the escape.
  store("finnhub.apiKey", "fh\x01key");  // stored before the checks refused such values
  auto refused = run(ProviderId::Finnhub);
  // The control character cannot go into a header. Finnhub reports that as the same refusal as a
  // 401, where LSE and Alpaca fail with InvalidProviderCredential. The request count of zero shows
  // that the sentence did not come from the fake.
  EXPECT_EQ(refused.state, State::Unavailable);
  EXPECT_EQ(refused.message, "Finnhub refused the request. The key is wrong, or company news is not on its plan.");
  EXPECT_EQ(server_.request_count(), 0u);

  store("finnhub.apiKey", "fh-key");
  struct Case {
    int status;
    State state;
    const char* message;
  } cases[] = {
      {200, State::Connected, "Finnhub accepted the key and returned company news."},
      {401, State::Unavailable, "Finnhub refused the request. The key is wrong, or company news is not on its plan."},
      {503, State::Unavailable, "Finnhub could not be reached with the stored configuration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.route("GET", "/api/v1/company-news", Reply::status_only(c.status));
    auto r = run(ProviderId::Finnhub);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
  const auto req = server_.requests().at(0);
  // The week is counted back from the fixed time: seven days before 2026-03-05 is 2026-02-26, as
  // February 2026 has 28 days.
  EXPECT_EQ(req.target, "/api/v1/company-news?symbol=AAPL&from=2026-02-26&to=2026-03-05");
  EXPECT_EQ(req.header("X-Finnhub-Token"), "fh-key");
}

TEST_F(ProviderTests, AzureSynthesisesAShortSentenceWithTheVoice) {
  store("azureSpeech.apiKey", "az-key");
  log::Capture capture;
  // Only the key is stored so far; without a region the test does not start, and the outcome is
  // logged all the same.
  auto none = run(ProviderId::AzureSpeech);
  EXPECT_EQ(none.state, State::Unconfigured);
  EXPECT_EQ(none.message, "Store both the Azure Speech key and its region before testing the connection.");
  EXPECT_EQ(capture.lines("kova.providers"),
            std::vector<std::string>{"event=connection_tested provider=azure_speech state=Unconfigured"});

  store("azureSpeech.region", "westeurope");
  // Each case holds a whole reply, because the success sentence counts the bytes of the body:
  // "ID3.." gives 5.
  struct Case {
    Reply reply;
    State state;
    const char* message;
  } cases[] = {
      {Reply::text("ID3..", "audio/mpeg"), State::Connected,
       "Azure synthesised 5 bytes of audio as en-US-AvaMultilingualNeural."},
      {Reply::status_only(400), State::Unavailable,
       "Azure refused the request. The voice en-US-AvaMultilingualNeural may not exist in this region."},
      {Reply::status_only(429), State::Unavailable, "Azure is rate-limiting this Speech resource; try again later."},
      {Reply::status_only(401), State::Unavailable,
       "Azure rejected the stored key. The key is wrong, or it belongs to a resource in another region."},
      {Reply::status_only(502), State::Unavailable, "Azure Speech could not be reached with the stored configuration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_.route("POST", "/cognitiveservices/v1", c.reply);
    auto r = run(ProviderId::AzureSpeech);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Ocp-Apim-Subscription-Key"), "az-key");
  EXPECT_EQ(req.header("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
  EXPECT_EQ(req.header("Content-Type"), "application/ssml+xml");
  // No settings store is installed yet, so this is the default voice. The body is compared whole,
  // since it is the exact SSML the service has to parse.
  EXPECT_EQ(req.body,
            "<speak version='1.0' xml:lang='en-US'><voice name='en-US-AvaMultilingualNeural'>Kova speech is "
            "connected.</voice></speak>");

  // The voice of the stored speech settings, trimmed.
  auto store = storage::open(root_ / "kova.sqlite3");
  // From here on this local hides the fixture's store(), so credentials have to be written before
  // it.
  ASSERT_TRUE(store);
  auto shared = std::make_shared<storage::Store>(std::move(*store));
  domain::ApplicationSettings settings;
  settings.speech.voice = "  en-GB-SoniaNeural ";
  // The voice is saved before the state gets the store, so the next run finds it there.
  ASSERT_TRUE(storage::settings::save_settings(*shared, settings));
  ASSERT_TRUE(state_.install_store(shared));
  server_.route("POST", "/cognitiveservices/v1", Reply::text("abc", "audio/mpeg"));
  // The three bytes of "abc" and the trimmed name. The request body is checked as well, since the
  // sentence alone would not prove which voice was asked for.
  EXPECT_EQ(run(ProviderId::AzureSpeech).message, "Azure synthesised 3 bytes of audio as en-GB-SoniaNeural.");
  EXPECT_NE(server_.requests().back().body.find("<voice name='en-GB-SoniaNeural'>"), std::string::npos);
}

// Each stored key goes to its service's origin only: a keyed test follows no redirect to another
// host or from https down to plain http, and that host's answer is not taken for the service's.
TEST_F(ProviderTests, RedirectsNeverTakeTheKeysAlong) {
  testkit::FakeServer secure{{.tls = true}};
  testkit::FakeServer other{{.tls = true}};
  testkit::FakeServer plain;
  // The fixture's state points at a fake over plain HTTP, where a step down from https could not
  // be shown. This second state uses the same vault, so store() still reaches it.
  AppState state{config_for(secure)};
  state.install_vault(vault_);
  // The other TLS fake is therefore trusted as well: a followed redirect would succeed there and
  // be counted, rather than being hidden by a failed handshake.
  options_.ca_pem = secure.ca_pem();  // one test CA signs every TLS fake
  store("alpaca.apiKeyId", "alpaca-id");
  store("alpaca.secretKey", "alpaca-secret");
  store("finnhub.apiKey", "fh-key");
  struct Case {
    ProviderId id;
    const char* method;
    const char* path;
    const char* redirected;
  } cases[] = {
      {ProviderId::Alpaca, "GET", "/v2/stocks/SPY/snapshot",
       "Alpaca market data answered with a redirect to another address, so the paper credentials were not tested."},
      {ProviderId::Finnhub, "GET", "/api/v1/company-news",
       "Finnhub answered with a redirect to another address, so the key was not tested."},
  };
  const char* keys[] = {"alpaca-id", "alpaca-secret", "fh-key"};
  // Searches the values of all headers, whatever their names, and finds a key inside a longer
  // value too.
  auto carries_a_key = [&](const testkit::RecordedRequest& r) {
    for (const auto& [name, value] : r.headers)
      for (const char* key : keys)
        if (value.find(key) != std::string::npos) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both targets would answer 200, so a client that followed the redirect would report Connected
    // instead of the redirect sentence.
    other.route(c.method, c.path, Reply::text("abc", "application/json"));
    plain.route(c.method, c.path, Reply::text("abc", "application/json"));
    for (const testkit::FakeServer* target : {&other, &plain}) {
      SCOPED_TRACE(target->base_url());
      // A 307 asks for the same method to be repeated at the new address, so following it would
      // send the same request there.
      secure.route(c.method, c.path, Reply::redirect(307, target->base_url() + c.path));
      auto redirected = check(state, c.id);
      ASSERT_TRUE(redirected);
      EXPECT_EQ(redirected->state, State::Unavailable);
      EXPECT_EQ(redirected->message, c.redirected);
      // Shows that the key really went to the service's own origin. Without this the zero counts
      // below would also hold if no key had been sent at all.
      EXPECT_TRUE(carries_a_key(secure.requests().back()));
    }
  }
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
}

// The speech test sends through the reader's own call and state: a redirect is not followed, a
// refusal rests Azure for the reader too, each test starts from a cleared rest, and what fails
// before Azure (a voice or region typed wrong) records nothing.
TEST_F(ProviderTests, AzureTestSharesTheSpeechCallAndItsRest) {
  store("azureSpeech.apiKey", "az-key");
  store("azureSpeech.region", "westeurope");
  // The service that belongs to the state. The connection test and read_aloud work on this one
  // object, which is how a refusal seen by one holds back the other.
  const auto service = speech::speech_service(state_);
  // Stands in for the headline reader: it calls the speech function with its own key, region and
  // voice, and gives true only if audio came back. A task that did not finish counts as false.
  auto read_aloud = [&] {
    // The service is a parameter and not a capture, so the coroutine's own frame holds the shared
    // pointer across the co_await.
    auto call = [](std::shared_ptr<speech::SpeechService> s) -> async::Task<bool> {
      auto spoken = co_await speech::azure_synthesize("az-key", "westeurope", "Fed holds rates",
                                                      "en-US-AvaMultilingualNeural", *s, async::CancellationToken());
      co_return spoken.has_value();
    };
    return kova::testkit::block_on(runtime_, call(service)).value_or(false);
  };
  testkit::FakeServer other;
  other.route("POST", "/cognitiveservices/v1", Reply::text("abc", "audio/mpeg"));
  server_.route("POST", "/cognitiveservices/v1", Reply::redirect(307, other.base_url() + "/cognitiveservices/v1"));
  // Azure has no redirect sentence as Alpaca and Finnhub do; the redirect reads as not reachable.
  // The other fake would have returned audio, so its count of zero shows that the redirect was not
  // followed.
  EXPECT_EQ(run(ProviderId::AzureSpeech).message, "Azure Speech could not be reached with the stored configuration.");
  EXPECT_EQ(other.request_count(), 0u);

  server_.route("POST", "/cognitiveservices/v1", Reply::status_only(401));
  EXPECT_EQ(run(ProviderId::AzureSpeech).message,
            "Azure rejected the stored key. The key is wrong, or it belongs to a resource in another region.");
  // One request for the redirect and one for the 401. The count must not move when the reader is
  // called next.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(read_aloud());  // rested: answered without Azure
  EXPECT_EQ(server_.request_count(), 2u);

  server_.route("POST", "/cognitiveservices/v1", Reply::text("ID3..", "audio/mpeg"));
  EXPECT_EQ(run(ProviderId::AzureSpeech).state, State::Connected);  // the rest is cleared for the test
  EXPECT_EQ(server_.request_count(), 3u);
  // The successful test left no rest behind, so the reader reaches Azure again and makes the
  // fourth request.
  EXPECT_TRUE(read_aloud());
  EXPECT_EQ(server_.request_count(), 4u);

  // Refused before Azure is asked: the reader is not rested by them.
  options_.speech_voice = "en US";
  // The space makes the voice name invalid. The sentence is the one a 400 from Azure would give,
  // but the count stays at 4, so it was produced before any request.
  EXPECT_EQ(run(ProviderId::AzureSpeech).message, "Azure refused the request. The voice en US may not exist in this region.");
  options_.speech_voice.reset();
  // The underscore makes the region invalid. The sentence still names the voice, which is the
  // default again after the reset.
  store("azureSpeech.region", "west_europe");
  EXPECT_EQ(run(ProviderId::AzureSpeech).message,
            "Azure refused the request. The voice en-US-AvaMultilingualNeural may not exist in this region.");
  EXPECT_EQ(server_.request_count(), 4u);
  // The reader passes its own region, so the bad stored one does not affect it; it could fail here
  // only if the two refusals had set a rest.
  EXPECT_TRUE(read_aloud());
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(ProviderTests, FailsOnlyWhenItCannotStart) {
  AppState no_vault{AppConfig{}};
  // A missing vault is an error, whereas a vault without the key gives an Unconfigured result.
  EXPECT_EQ(check(no_vault, ProviderId::LondonStrategicEdge).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  EXPECT_EQ(check(no_vault, ProviderId::Finnhub).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  AppState open{AppConfig{}};
  open.install_vault(vault_);
  store("alpaca.apiKeyId", "bad\nid");
  // The second credential is needed for this case: with the id alone the answer would be
  // Unconfigured, and the line break in the id would not be reported.
  store("alpaca.secretKey", "s");
  EXPECT_EQ(check(open, ProviderId::Alpaca).error().kind(), AppErrorKind::InvalidProviderCredential);

  // The command while shutting down: refused before any test runs.
  state_.store_phase(ShutdownPhase::Finishing);
  test_support::CommandHarness harness(&state_);
  // CFTC needs no credential and would otherwise answer with a normal result, so only the shutdown
  // phase can explain the refusal.
  auto late = harness.call("test_provider", R"({"input":{"providerId":"cftc"}})");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.json, test_support::shutting_down_error);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace kova::app
