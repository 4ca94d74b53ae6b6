// The widget data bridge's entry: kinds this build does not know are answered with their text,
// whatever the arguments, and the kind is compared exactly.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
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

}  // namespace
}  // namespace kova::app::python_host
