// Speech: the Azure rest record on a manual clock, and the guarded Azure call against a loopback
// fake (checks that record nothing, a refusal that rests 900 s, a change of key that ends it).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "providers/speech.hpp"

namespace kova::app::speech {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

struct SpeechFixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  testkit::FakeServer azure;
  SpeechService service{azure.base_url()};

  // Runs `fn` on the runtime, where the manual clock is the clock.
  template <class F>
  auto on_runtime(F fn) {
    auto task = [](F f) -> async::Task<decltype(fn())> { co_return f(); };
    return *runtime.spawn(task(std::move(fn))).join_blocking();
  }
  std::expected<SynthesizedSpeech, ProviderError> speak(std::string key, std::string text = "Hello",
                                                        std::string voice = "en-US-AvaMultilingualNeural") {
    auto call = [](SpeechService& s, std::string k, std::string t,
                   std::string v) -> async::Task<std::expected<SynthesizedSpeech, ProviderError>> {
      co_return co_await azure_synthesize(k, "WestEurope", t, v, s, async::CancellationToken());
    };
    return *runtime.spawn(call(service, std::move(key), std::move(text), std::move(voice))).join_blocking();
  }
};

TEST(SpeechService, TheRestTable) {
  SpeechFixture f;
  using K = ProviderErrorKind;
  struct Step {
    std::string what;
    std::uint64_t fingerprint;
    std::optional<std::optional<K>> record;  // none: only ask
    async::Duration advance;
    bool rested;
  };
  const Step steps[] = {
      {"refusal rests", 1, std::optional<K>(K::Unauthorized), 0s, true},
      {"899 s later", 1, std::nullopt, 899s, true},
      {"900 s later", 1, std::nullopt, 1s, false},
      {"first failure", 1, std::optional<K>(K::Unavailable), 0s, false},
      {"second failure", 1, std::optional<K>(K::MalformedResponse), 0s, false},
      {"a cancellation counts nothing", 1, std::optional<K>(K::Cancelled), 0s, false},
      {"third failure rests", 1, std::optional<K>(K::Unavailable), 0s, true},
      {"60 s later", 1, std::nullopt, 60s, false},
      {"counting starts again", 1, std::optional<K>(K::Unavailable), 0s, false},
      {"a success clears", 1, std::optional<K>(), 0s, false},
      {"refused again", 1, std::optional<K>(K::RateLimited), 0s, true},
      {"another key ends the rest", 2, std::nullopt, 0s, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.clock->advance(step.advance);
    const bool rested = f.on_runtime([&] {
      if (step.record) f.service.record_outcome(step.fingerprint, *step.record);
      return f.service.is_rested(step.fingerprint);
    });
    EXPECT_EQ(rested, step.rested);
  }
}

TEST(SpeechService, LocalChecksRecordNothingAndARefusalRestsTheKey) {
  SpeechFixture f;
  f.azure.route("POST", "/cognitiveservices/v1", Reply::status_only(401));
  // A voice typed wrong, and a text over 400 characters: refused here, Azure not rested.
  EXPECT_EQ(f.speak("k", "Hello", "en US").error().kind, ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(f.speak("k", std::string(401, 'x')).error().kind, ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(f.azure.request_count(), 0u);
  EXPECT_EQ(f.speak("k", std::string(400, 'x')).error().kind, ProviderErrorKind::Unauthorized);
  EXPECT_EQ(f.azure.request_count(), 1u);
  // Resting: answered at once, nothing sent.
  EXPECT_EQ(f.speak("k").error().kind, ProviderErrorKind::Unavailable);
  EXPECT_EQ(f.azure.request_count(), 1u);
  // A new key is tried at once.
  f.azure.route("POST", "/cognitiveservices/v1", Reply::text("MP3", "audio/mpeg"));
  auto spoken = f.speak("k2");
  ASSERT_TRUE(spoken.has_value());
  EXPECT_EQ(spoken->audio, "MP3");
  EXPECT_EQ(f.azure.request_count(), 2u);
}

}  // namespace
}  // namespace kova::app::speech
