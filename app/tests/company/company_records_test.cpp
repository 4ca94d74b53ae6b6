// Each company command reads its argument as its own record, so an argument error names that
// record: "[] fails with "invalid length 0, expected struct CompanyProfileRequest with 1 element"".
#include <gtest/gtest.h>

#include <string>

#include "command_harness.hpp"
#include "core/state.hpp"

namespace kova::app {
namespace {

using test_support::CommandHarness;

TEST(CompanyRecords, ArgumentErrorsNameEachCommandsOwnRecord) {
  const std::pair<const char*, const char*> commands[] = {
      {"get_company_profile", "CompanyProfileRequest"},
      {"get_company_earnings", "CompanyEarningsRequest"},
      {"get_company_ownership", "CompanyOwnershipRequest"},
      {"get_revenue_segments", "RevenueSegmentsRequest"},
      {"get_company_financials", "CompanyFinancialsRequest"},
      {"get_company_peers", "CompanyPeersRequest"},
      {"get_company_dividends", "CompanyDividendsRequest"},
      {"get_chart_fundamentals", "ChartFundamentalsRequest"},
  };
  AppState state(AppConfig{});
  CommandHarness harness(&state);
  for (const auto& [command, record] : commands) {
    SCOPED_TRACE(command);
    auto empty = harness.call(command, R"({"request":[]})");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.json, std::string("\"invalid args `request` for command `") + command +
                              "`: invalid length 0, expected struct " + record + " with 1 element\"");
    auto number = harness.call(command, R"({"request":7})");
    EXPECT_NE(number.json.find(std::string("expected struct ") + record), std::string::npos) << number.json;
  }
}

}  // namespace
}  // namespace kova::app
