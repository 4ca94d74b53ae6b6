// End to end: get_chart_comparisons through the real executable against loopback LSE and Yahoo
// fakes: a rebased comparison, a comparison whose load fails, a macro overlay from the catalogue
// and "/series", an unknown macro series, and a ratio expression.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Builds the instrument object as JSON text, with the id made from class and symbol: ("MSFT",
// "equity") gives the id "equity:MSFT". The arguments are pasted in without escaping, so they must
// not contain quotes or backslashes. The symbol doubles as the display name.
std::string instrument(const std::string& symbol, const std::string& asset_class) {
  return R"({"id":")" + asset_class + ":" + symbol + R"(","symbol":")" + symbol + R"(","displayName":")" + symbol +
         R"(","assetClass":")" + asset_class + R"(","currency":"USD","exchange":null,"contractMultiplier":"1"})";
}

// Builds three daily candles from closes given oldest first: candles(50, 55, 60) means 50 on 2
// January, 55 on 5 January and 60 on 6 January.
std::string candles(int a, int b, int c) {
  auto row = [](const char* date, int close) {
    return std::string(R"({"date":")") + date + R"(","open":)" + std::to_string(close) + R"(,"high":)" +
           std::to_string(close + 1) + R"(,"low":)" + std::to_string(close - 1) + R"(,"close":)" +
           std::to_string(close) + R"(,"volume":10})";
  };
  // The rows go out newest first, so c leads. The oldest-first results expected further down
  // therefore depend on the app reordering them.
  return "[" + row("2026-01-06T14:30:00Z", c) + "," + row("2026-01-05T14:30:00Z", b) + "," +
         row("2026-01-02T14:30:00Z", a) + "]";
}

// Collects the point values as text, so comparisons are exact and a change from "2.5" to "2.50"
// would fail. Each point must have a string "value"; find gives a null pointer for an absent key
// and it is dereferenced here.
std::vector<std::string> point_values(const json::Value& points) {
  std::vector<std::string> out;
  for (const auto& p : points.as_array()) out.push_back(p.find("value")->as_string());
  return out;
}

TEST(ChartComparisonsEndToEnd, RebasesOverlaysMacrosAndExpressions) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;  // no routes: the keyless feed has nothing
  // One handler serves every symbol and tells them apart by the query. EURUSD matches neither test
  // and gets the 503, which makes it the comparison that fails.
  lse.route("GET", "/vault/candles", [](const testkit::RecordedRequest& r) {
    if (r.query.find("symbol=AAPL") != std::string::npos) return Reply::json(candles(100, 110, 120));
    if (r.query.find("symbol=MSFT") != std::string::npos) return Reply::json(candles(50, 55, 60));
    return Reply::status_only(503);
  });
  // The macro ids in the request are looked up against this catalogue. It holds US_CPI but no
  // xx_none, which is what makes the second macro unknown.
  lse.route("GET", "/vault/catalog", Reply::json(R"([
    {"dataset": "stocks", "symbol": "AAPL", "name": "Apple Inc.", "currency": "USD", "country": "US"},
    {"dataset": "economics", "symbol": "US_CPI", "name": "US consumer prices", "category": "Inflation",
     "country": "us", "country_name": "United States", "frequency": "Monthly", "unit": "%"}
  ])"));
  lse.route("GET", "/vault/series",
            Reply::json(R"([{"date":"2025-12-01","value":2.7},{"date":"2025-11-01","value":2.5}])"));
  // The REST endpoint carries the "/vault" prefix because the fake's routes are registered with
  // it; without it no route would match.
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // The key has to be stored before the chart call, since the LSE provider counts as unconfigured
  // until then.
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  // Ids tie the parts of the request together: the expression's "msft" is the id of the first
  // comparison, and "primary" stands for the main instrument. The first macro gives no shape, so
  // the answer shows the default, while the second asks for a histogram.
  const std::string request =
      R"({"request":{"instrument":)" + instrument("AAPL", "equity") +
      R"(,"providerSymbol":"AAPL","providerDataset":"stocks","interval":"oneDay",)"
      R"("window":{"kind":"range","start":"2026-01-01T00:00:00Z","end":"2026-02-01T00:00:00Z"},)"
      R"("comparisons":[{"id":"msft","instrument":)" + instrument("MSFT", "equity") +
      R"(,"providerSymbol":"MSFT","providerDataset":"stocks"},)"
      R"({"id":"eur","instrument":)" + instrument("EURUSD", "currency") +
      R"(,"providerSymbol":"EURUSD","providerDataset":"forex","field":"last"}],)"
      R"("macros":[{"id":"cpi","seriesId":"us_cpi"},{"id":"none","seriesId":"xx_none","shape":"histogram"}],)"
      R"("normalization":"rebase100",)"
      R"("expressions":[{"id":"ratio","operator":"divide","numeratorId":"primary","denominatorId":"msft","bands":"stdDev"}]}})";
  auto answer = kova.call("get_chart_comparisons", request, "main", std::chrono::seconds(60));
  ASSERT_TRUE(answer.ok) << answer.line;
  const auto& r = answer.result;

  const auto& series = r.find("series")->as_array();
  // The failed comparison keeps its place in the answer, so results can be matched with the
  // request by position.
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].find("symbol")->as_string(), "MSFT");
  // Rebasing divides by the first close and multiplies by 100: closes 50, 55 and 60 become 100,
  // 110 and 120.
  EXPECT_EQ(point_values(*series[0].find("points")), (std::vector<std::string>{"100", "110", "120"}));
  EXPECT_TRUE(series[0].find("rebased")->as_bool());
  EXPECT_EQ(series[0].find("axis")->as_string(), "shared");
  EXPECT_TRUE(series[0].find("warning")->is_null());
  // EURUSD got a 503 from LSE and the Yahoo fake has no route for it, so it ends with no points
  // and a warning while the call as a whole succeeds.
  EXPECT_TRUE(series[1].find("points")->as_array().empty());
  EXPECT_EQ(series[1].find("warning")->as_string(), "market provider operation failed");

  // The first AAPL close is already 100, so rebasing leaves 100, 110 and 120 as they were.
  EXPECT_EQ(point_values(*r.find("primary")), (std::vector<std::string>{"100", "110", "120"}));
  EXPECT_EQ(r.find("baseTime")->as_string(), "2026-01-02T14:30:00Z");

  const auto& macros = r.find("macroSeries")->as_array();
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].find("seriesId")->as_string(), "us_cpi");
  EXPECT_EQ(macros[0].find("label")->as_string(), "US consumer prices");
  EXPECT_EQ(macros[0].find("shape")->as_string(), "stepLine");
  // The macro is carried onto the three bar dates as a step. The value dated 2025-12-01 (2.7) is
  // not used on any bar although its date lies before them all; the November value 2.5 holds
  // throughout, which is why one print is counted below. The values also stay at 2.5 and not 100,
  // in line with the series not being rebasable.
  EXPECT_EQ(point_values(*macros[0].find("points")), (std::vector<std::string>{"2.5", "2.5", "2.5"}));
  EXPECT_EQ(macros[0].find("printCount")->number_text(), "1");
  EXPECT_FALSE(macros[0].find("rebasable")->as_bool());
  EXPECT_TRUE(macros[0].find("warning")->is_null());
  EXPECT_EQ(macros[1].find("seriesId")->as_string(), "xx_none");
  // An unknown series gets its own warning text, different from that of a provider failure, and
  // does not fail the other overlays.
  EXPECT_EQ(macros[1].find("warning")->as_string(), "market data request is invalid");

  const auto& expressions = r.find("expressions")->as_array();
  ASSERT_EQ(expressions.size(), 1u);
  EXPECT_EQ(expressions[0].find("label")->as_string(), "AAPL / MSFT");
  // The ratio is taken from the closes before rebasing: 100/50, 110/55 and 120/60 all give 2.
  // Dividing the rebased series would give 1 throughout.
  EXPECT_EQ(point_values(*expressions[0].find("points")), (std::vector<std::string>{"2", "2", "2"}));
  // The request asks for "stdDev" bands, yet these three equal ratios yield neither a distribution
  // nor bands.
  EXPECT_TRUE(expressions[0].find("distribution")->is_null());
  EXPECT_TRUE(expressions[0].find("bands")->as_array().empty());

  // The flag keeps the loop from passing with nothing checked when no series request was made.
  bool series_asked = false;
  for (const auto& req : lse.requests()) {
    if (req.path != "/vault/series") continue;
    series_asked = true;
    // The check runs on every series request, so a request for xx_none would fail it: the unknown
    // id must be settled without asking "/vault/series". The start date is 800 days before the
    // first bar of 2 January 2026, far earlier than the chart window.
    EXPECT_EQ(req.query, "symbol=us_cpi&order=desc&limit=5000&start=2023-10-25");
  }
  EXPECT_TRUE(series_asked);
  EXPECT_TRUE(kova.wait_err("event=provider_operation_failed operation=chart_comparison_series"));
}

// Comparisons whose services never answer are each a warning with no points; the command's limit
// covers every comparison's own deadline, so the answer still comes.
TEST(ChartComparisonsEndToEnd, SilentComparisonsAreWarningsOnly) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;
  Reply never;
  never.never = true;
  // AAPL still answers, so the primary chart loads and the silence is confined to the comparisons.
  lse.route("GET", "/vault/candles", [never](const testkit::RecordedRequest& r) {
    if (r.query.find("symbol=AAPL") != std::string::npos) return Reply::json(candles(100, 110, 120));
    return never;
  });
  // The wildcard route makes the fallback feed hang as well. Without it Yahoo would answer at once
  // and the fallback's deadline would not be exercised.
  yahoo.route("*", "/*", never);
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  std::string comparisons;
  // Joins the comparison objects with commas, placing one before each object except the first, as
  // JSON allows no trailing comma. The ids here are the upper-case symbols themselves.
  for (const char* symbol : {"MSFT", "NVDA", "JPM"}) {
    if (!comparisons.empty()) comparisons += ",";
    comparisons += std::string(R"({"id":")") + symbol + R"(","instrument":)" + instrument(symbol, "equity") +
                   R"(,"providerSymbol":")" + symbol + R"(","providerDataset":"stocks"})";
  }
  const std::string request =
      R"({"request":{"instrument":)" + instrument("AAPL", "equity") +
      R"(,"providerSymbol":"AAPL","providerDataset":"stocks","interval":"oneDay",)"
      R"("window":{"kind":"range","start":"2026-01-01T00:00:00Z","end":"2026-02-01T00:00:00Z"},)"
      R"("comparisons":[)" + comparisons + R"(],"macros":[],"normalization":"none","expressions":[]}})";
  // The wait is much longer than in the test above because three comparisons have to run into
  // their deadlines first. A shorter one could give up before the command answers.
  auto answer = kova.call("get_chart_comparisons", request, "main", std::chrono::seconds(150));
  ASSERT_TRUE(answer.ok) << answer.line;
  const auto& series = answer.result.find("series")->as_array();
  ASSERT_EQ(series.size(), 3u);
  for (const auto& s : series) {
    SCOPED_TRACE(s.find("symbol")->as_string());
    EXPECT_TRUE(s.find("points")->as_array().empty());
    // A timeout gives the same warning text as the 503 in the test above, so the answer does not
    // tell the two apart.
    EXPECT_EQ(s.find("warning")->as_string(), "market provider operation failed");
  }
}

}  // namespace
}  // namespace kova::app
