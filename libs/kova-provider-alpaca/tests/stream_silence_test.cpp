// The silence rule of a live stream session, step by step on made-up instants.
#include <gtest/gtest.h>

#include <chrono>

#include "kova/provider/alpaca/stream_silence.hpp"

namespace kova::provider::alpaca {
namespace {

using namespace std::chrono_literals;
using Verdict = StreamSilence::Verdict;

TEST(StreamSilence, PingsAfterSilenceAndGivesUpWithoutAnAnswer) {
  const async::Instant t0{};
  struct Step {
    async::Duration at;
    std::size_t control;  // pings and pongs received so far
    bool data = false;    // a data frame arrived at `at` before the check
    Verdict expected;
  };
  const Step steps[] = {
      {59s, 0, false, Verdict::Quiet},
      {60s, 0, false, Verdict::Ping},      // 60 s without a frame
      {65s, 0, false, Verdict::Quiet},     // waiting for the pong
      {69s, 1, false, Verdict::Quiet},     // the pong came: heard at 69 s
      {128s, 1, false, Verdict::Quiet},
      {129s, 1, false, Verdict::Ping},
      {135s, 1, true, Verdict::Quiet},     // a data frame answers as well
      {195s, 1, false, Verdict::Ping},
      {204s, 1, false, Verdict::Quiet},
      {205s, 1, false, Verdict::HalfOpen}, // 10 s after the ping, nothing
  };
  StreamSilence silence(60s, 10s, t0, 0);
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step.at).count());
    if (step.data) silence.heard(t0 + step.at);
    EXPECT_EQ(silence.check(t0 + step.at, step.control), step.expected);
  }
  EXPECT_EQ(silence.silent_for(t0 + 205s), 70s);
}

}  // namespace
}  // namespace kova::provider::alpaca
