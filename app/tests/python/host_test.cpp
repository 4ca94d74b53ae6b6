// The widget data bridge's entry: kinds this build does not know are answered with their text,
// whatever the arguments, and the kind is compared exactly; a history load under way when the
// application shuts down ends as "cancelled".
#include <gtest/gtest.h>

#include <chrono>

#include "core/state.hpp"
#include "held_history.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/host.hpp"

namespace kova::app::python_host {
namespace {

TEST(PythonHost, UnknownKindsAreAnsweredWithTheirText) {
  AppState state{AppConfig{}};
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  struct Case {
    std::string kind;
    json::Value args;
    std::string expected;
  };
  const Case cases[] = {
      {"History", json::Value(json::Object{{"symbol", "AAPL"}}), "kova.History is not something this build can answer"},
      {"quote ", json::Value(), "kova.quote  is not something this build can answer"},
      {"fundamentals_history", json::Value(json::Array{}), "kova.fundamentals_history is not something this build can answer"},
      {"", json::Value(5), "kova. is not something this build can answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto answer = runtime.block_on(handle_widget_request(state, c.kind, c.args));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), c.expected);
  }
}

TEST(PythonHost, AHistoryLoadUnderWayAtShutdownIsCancelled) {
  AppState state{AppConfig{}};
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(state.provider_registry().register_provider(lse).has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  auto request = runtime.spawn(handle_widget_request(state, "history", json::Value(json::Object{{"symbol", "AAPL"}})));
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 1; }, std::chrono::seconds(10)));
  state.cancel_shutdown_token();
  auto answer = request.join_blocking();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), "cancelled");
  EXPECT_EQ(lse->ended.load(), 1);
}

}  // namespace
}  // namespace kova::app::python_host
