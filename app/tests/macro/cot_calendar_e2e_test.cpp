// End to end through the real executable: the COT report and history from the CFTC fake, and
// the economic calendar from the LSE fake, each with a failing outside answer.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/writer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// One report row as the service sends it, with every figure a string. The speculative long side
// varies while its short side stays at 300, so a caller sets the speculative net through one
// argument: "500" gives 200, "450" gives 150.
std::string cot_row(std::string_view code, std::string_view date, std::string_view noncomm_long) {
  return std::string(R"({"report_date_as_yyyy_mm_dd":")") + std::string(date) + R"(T00:00:00.000",)" +
         R"("cftc_contract_market_code":")" + std::string(code) + R"(","open_interest_all":"1000",)" +
         R"("noncomm_positions_long_all":")" + std::string(noncomm_long) + R"(","noncomm_positions_short_all":"300",)" +
         R"("comm_positions_long_all":"400","comm_positions_short_all":"500","nonrept_positions_long_all":"60",)" +
         R"("nonrept_positions_short_all":"70","change_in_open_interest_all":"-5","change_in_noncomm_long_all":"1",)" +
         R"("change_in_noncomm_short_all":"-2","change_in_comm_long_all":"3","change_in_comm_short_all":"-4"})";
}

// EXPECT is used because ASSERT needs a function returning void. It records the name of a missing
// key before the caller uses the pointer, which is then null.
const json::Value* at(const json::Value& v, std::string_view key) {
  const auto* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  return found;
}

// An answer without a textual code gives an empty string, so the comparison fails with a readable
// message.
std::string code_of(const test_support::CallAnswer& answer) {
  const auto* code = answer.result.find("code");
  return code != nullptr && code->is_string() ? code->as_string() : "";
}

TEST(CotEndToEnd, ReportAndHistoryFromTheCftcFake) {
  // Declared before the app, which needs its address at start; locals are destroyed in reverse
  // order, so the app also goes down before the server it talks to.
  testkit::FakeServer cftc;
  cftc.route("GET", "/resource/6dca-aqww.json", [](const testkit::RecordedRequest& request) {
    // Queries are matched in their percent-encoded form, and the order of the checks matters. This
    // is a substring test, so a limit of 100 would be answered with 503 as well.
    if (request.query.find("limit=10") != std::string::npos) return Reply::status_only(503);
    // An encoded "in(" marks the report's query for several contracts at once; what falls through
    // is the history of a single contract.
    if (request.query.find("in%28") != std::string::npos) {
      return Reply::json("[" + cot_row("099741", "2024-03-05", "500") + "," + cot_row("088691", "2024-03-05", "200") +
                         "]");
    }
    return Reply::json("[" + cot_row("099741", "2024-03-05", "500") + "," + cot_row("099741", "2024-02-27", "450") +
                       "]");
  });
  test_support::HeadlessApp kova({.endpoints = {{"cftc", cftc.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());

  auto report = kova.call("get_cot_symbols");
  ASSERT_TRUE(report.ok) << report.line;
  // The row's timestamp of 2024-03-05T00:00:00.000 is cut to its day.
  EXPECT_EQ(at(report.result, "reportDate")->as_string(), "2024-03-05");
  EXPECT_EQ(at(report.result, "provider")->as_string(), "cftc");
  EXPECT_EQ(at(report.result, "source")->as_string(), "CFTC Public Reporting");
  ASSERT_EQ(at(report.result, "symbols")->as_array().size(), 2U);
  const auto& euro = at(report.result, "symbols")->as_array()[0];
  EXPECT_EQ(at(euro, "displaySymbol")->as_string(), "6E");
  // Long less short: 500 - 300 = 200 for the speculators, and 400 - 500 = -100 for the commercials
  // below.
  EXPECT_EQ(at(euro, "speculativeNet")->as_string(), "200");
  EXPECT_EQ(at(euro, "commercialNet")->as_string(), "-100");
  EXPECT_EQ(json::to_string(*at(report.result, "sectors")), R"(["currencies","metals"])");
  EXPECT_TRUE(kova.wait_err("event=cot_symbols_loaded report_date=2024-03-05"));

  auto history = kova.call("get_cot_history", R"({"request":{"displaySymbol":"6E","limit":52}})");
  ASSERT_TRUE(history.ok) << history.line;
  EXPECT_EQ(at(history.result, "history")->as_array().size(), 2U);
  EXPECT_EQ(at(*at(history.result, "latest"), "reportDate")->as_string(), "2024-03-05");
  // The difference between the two weeks' nets, 200 - 150 = 50. The row's own change fields would
  // give 1 - (-2) = 3, so the figure shows which source is used.
  EXPECT_EQ(at(*at(history.result, "weeklyChange"), "speculativeNet")->as_string(), "50");
  // Checks that the caller's limit reaches the service, with the dollar sign of the parameter
  // encoded as %24.
  EXPECT_NE(cftc.requests().back().query.find("%24limit=52"), std::string::npos) << cftc.requests().back().query;

  // The regulator failing with nothing kept for that limit.
  auto failed = kova.call("get_cot_history", R"({"request":{"displaySymbol":"6E","limit":10}})");
  ASSERT_FALSE(failed.ok) << failed.line;
  EXPECT_EQ(code_of(failed), "provider_unavailable") << failed.line;

  // A symbol without a known contract is refused before anything is sent, so the request count
  // must not move.
  const auto before = cftc.request_count();
  auto unknown = kova.call("get_cot_history", R"({"request":{"displaySymbol":"AAPL","limit":52}})");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(code_of(unknown), "market_request_invalid");
  EXPECT_EQ(cftc.request_count(), before);
}

TEST(EconomicCalendarEndToEnd, WindowFromTheLseFake) {
  testkit::FakeServer lse;
  lse.route("GET", "/vault/ref/economic_events", [](const testkit::RecordedRequest& request) {
    // Matches on the start the app sends, which is a day before the one asked for: 2025-04-10 goes
    // out as 2025-04-09. A window starting on 2025-04-01 would go out as 2025-03-31 and miss this
    // branch.
    if (request.query.find("start=2025-04") != std::string::npos) return Reply::status_only(500);
    return Reply::json(
        R"([{"id":"a","date":"2025-03-10","datetime":"2025-03-10 15:00:00","region_code":"US","event":"Fed Interest Rate Decision","actual":"4.5%"},)"
        R"({"id":"b","date":"2025-03-11","datetime":"2025-03-11 07:00:00","region_code":"DE","event":"S&P Global Services PMI"},)"
        R"({"id":"c","date":"2025-03-12","datetime":"2025-03-12 09:00:00","region_code":"US","event":"CPI"}])");
  });
  // The base address includes /vault, which the app's own path follows to reach the route above.
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"}}});
  ASSERT_TRUE(kova.wait_ready());
  const std::string window = R"({"request":{"start":"2025-03-10T14:00:00Z","end":"2025-03-12T09:00:00Z"}})";

  // Asked before the key is stored, so the refusal comes from the missing credential and not from
  // the service.
  auto unconfigured = kova.call("get_economic_calendar", window);
  ASSERT_FALSE(unconfigured.ok);
  EXPECT_EQ(code_of(unconfigured), "provider_unconfigured");

  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  auto calendar = kova.call("get_economic_calendar", window);
  ASSERT_TRUE(calendar.ok) << calendar.line;
  // A count of 1 also proves that neither the refused call nor storing the key reached the
  // service.
  ASSERT_EQ(lse.request_count(), 1U);
  // The query works in whole days and is widened by one on each side: the 10th to the 12th becomes
  // the 9th to the 13th. The exact times are applied to the answer afterwards.
  EXPECT_EQ(lse.requests()[0].query, "start=2025-03-09&end=2025-03-13");
  EXPECT_EQ(lse.requests()[0].header("x-api-key"), "lse-e2e");
  const auto& events = at(calendar.result, "events")->as_array();
  ASSERT_EQ(events.size(), 2U);  // the CPI at exactly the end is left out
  // The rows carry no impact field; the app works it out, giving high for the rate decision and
  // medium for the PMI.
  EXPECT_EQ(at(events[0], "impact")->as_string(), "high");
  // The service's time has no zone and is read as UTC.
  EXPECT_EQ(at(events[0], "at")->as_string(), "2025-03-10T15:00:00Z");
  EXPECT_EQ(at(events[1], "impact")->as_string(), "medium");
  // Counts cover the events kept, so US has 1 and not 2 with the CPI dropped. DE stands before US
  // although the US event is earlier.
  EXPECT_EQ(json::to_string(*at(calendar.result, "countries")), R"([{"code":"DE","events":1},{"code":"US","events":1}])");
  EXPECT_EQ(at(calendar.result, "provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(at(calendar.result, "source")->as_string(), "Deruvo Zodariduv Izod economic calendar");

  // A different window from the one already answered, so the earlier success can't stand in for
  // the failing service.
  auto failed = kova.call("get_economic_calendar",
                          R"({"request":{"start":"2025-04-10T00:00:00Z","end":"2025-04-11T00:00:00Z"}})");
  ASSERT_FALSE(failed.ok) << failed.line;
  EXPECT_EQ(code_of(failed), "provider_unavailable");
}

}  // namespace
}  // namespace kova::app
