// The paper book's request records as the UI sends them: both forms and their refusals.
#include <gtest/gtest.h>

#include <string>

#include "kova/domain/orders.hpp"
#include "kova/json/json.hpp"

namespace kova::domain {
namespace {

TEST(OrderRecords, PortfolioRequestForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"([false,[]])", ""},
      {R"({"liveMarks":[],"refreshMarks":false})", ""},
      {R"([[],false])", "invalid type: sequence, expected a boolean"},
      {R"([false])", "invalid length 1, expected struct PortfolioRequest with 2 elements"},
      {R"({})", "missing field `refreshMarks`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<PortfolioRequest>(*json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->refresh_marks);
      EXPECT_TRUE(r->live_marks.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kova::domain
