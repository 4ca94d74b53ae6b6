// What set-up holds back for the first answer: run once, by that answer or by the timer.
#include "startup/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;

bool wait_for_starts(const std::atomic<int>& starts, int want) {
  for (int i = 0; i < 500 && starts.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return starts.load() >= want;
}

TEST(StartAfterFirstAnswer, TheFirstAnswerStartsItOnceAndTheTimerNoMore) {
  async::Runtime runtime;
  shell::Shell shell{shell::ShellConfig{}};
  std::atomic<int> starts{0};
  std::thread::id started_on;
  start_after_first_answer(shell, runtime, 400ms, [&] {
    started_on = std::this_thread::get_id();
    ++starts;
  });
  EXPECT_EQ(starts.load(), 0);
  shell::Reply first = shell.make_reply([](bool, std::string) {});
  EXPECT_TRUE(first.ok("null"));
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(started_on, std::this_thread::get_id());
  // The timer comes later and finds it started.
  std::this_thread::sleep_for(600ms);
  shell::Reply second = shell.make_reply([](bool, std::string) {});
  EXPECT_TRUE(second.ok("null"));
  EXPECT_EQ(starts.load(), 1);
  runtime.shutdown();
}

TEST(StartAfterFirstAnswer, WithoutACallTheTimerStartsIt) {
  async::Runtime runtime;
  shell::Shell shell{shell::ShellConfig{}};
  std::atomic<int> starts{0};
  start_after_first_answer(shell, runtime, 20ms, [&] { ++starts; });
  ASSERT_TRUE(wait_for_starts(starts, 1));
  shell::Reply late = shell.make_reply([](bool, std::string) {});
  EXPECT_TRUE(late.ok("null"));
  EXPECT_EQ(starts.load(), 1);
  runtime.shutdown();
}

}  // namespace
}  // namespace kova::app
