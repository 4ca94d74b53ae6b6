// End to end: the market overview, forex matrix and sector rotation through the real executable
// while the LSE stand-in accepts and never answers and the Yahoo stand-in answers. Every row is
// loaded at once under its own limit, so each view answers with Yahoo's prices rather than
// failing whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// A daily chart as Yahoo answers it, its last close `close`.
std::string chart(const std::string& symbol, const std::string& close) {
  // The close is spliced in as a bare JSON number, so it must be numeric text. The two bars are
  // 86,400 seconds apart, one day, and the first closes at 1.0; with "1.25" the last bar and the
  // market price both stand at 1.25.
  return R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":")" + symbol +
         R"(","regularMarketPrice":)" + close + R"(,"regularMarketTime":1709672400,"chartPreviousClose":1.0},)"
         R"("timestamp":[1709562600,1709649000],"indicators":{"quote":[{"open":[1.0,1.0],"high":[2.0,2.0],)"
         R"("low":[0.5,0.5],"close":[1.0,)" + close + R"(],"volume":[100,200]}]}}],"error":null}})";
}

// Yahoo's chart of each symbol, under the path as written and with "=" escaped.
void serve_charts(testkit::FakeServer& yahoo, const std::vector<std::string>& symbols) {
  for (const auto& symbol : symbols) {
    const std::string body = chart(symbol, "1.25");
    yahoo.route("GET", "/v8/finance/chart/" + symbol, Reply::json(body));
    std::string escaped;
    // EURUSD=X is served under EURUSD%3DX as well, so the test does not depend on how the client
    // writes the path. For a symbol without "=" both routes are the same path with the same body.
    for (char c : symbol) escaped += c == '=' ? std::string("%3D") : std::string(1, c);
    yahoo.route("GET", "/v8/finance/chart/" + escaped, Reply::json(body));
  }
  // A symbol search succeeds but finds nothing.
  yahoo.route("GET", "/v1/finance/search", Reply::json(R"({"quotes":[]})"));
}

// The answer of call `id` among the output lines.
std::optional<json::Value> answer_of(test_support::HeadlessApp& kova, int id, std::vector<std::string>& seen) {
  // The comma after the number keeps id 901 from matching 9010. The match relies on the id being
  // the first member of the output line.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  // Lines already read are searched before another is awaited. The three answers may arrive in any
  // order, so one read while waiting for a different id stays in `seen` for the later call.
  for (int i = 0; i < 10; ++i) {
    for (const auto& line : seen) {
      // A matching line that is not valid JSON gives a default value instead of nullopt, so the
      // caller fails on the absent "ok" rather than on a missing answer.
      if (line.starts_with(prefix)) return json::parse(line).value_or(json::Value());
    }
    auto line = kova.next_line(std::chrono::seconds(60));
    // An empty line ends the wait, and the caller then fails with the executable's error output.
    if (line.empty()) return std::nullopt;
    seen.push_back(std::move(line));
  }
  return std::nullopt;
}

TEST(MarketViewsEndToEnd, ASilentLseLeavesEveryViewToYahoosPrices) {
  testkit::FakeServer lse;
  // The requests are taken but left without a reply, so the views have to get past a wait rather
  // than a quick refusal.
  for (const char* path : {"/vault/catalog", "/vault/candles", "/vault/usage"}) lse.route("GET", path, Reply{.never = true});
  lse.websocket("/", testkit::WsRoute{.never_accept = true});
  testkit::FakeServer yahoo;
  // The list grows to 2 overview symbols, 12 currency pairs and 11 sector funds, the same counts
  // the three answers are checked for below.
  std::vector<std::string> symbols = {"SPY", "GLD"};
  for (const char* fx : {"EURUSD=X", "USDJPY=X", "GBPUSD=X", "USDCHF=X", "USDCAD=X", "AUDUSD=X", "NZDUSD=X",
                         "USDHKD=X", "USDNOK=X", "USDSEK=X", "USDCNH=X", "USDINR=X"}) {
    symbols.emplace_back(fx);
  }
  for (const char* fund : {"XLK", "XLV", "XLF", "XLY", "XLP", "XLE", "XLI", "XLU", "XLC", "XLRE", "XLB"}) {
    symbols.emplace_back(fund);
  }
  serve_charts(yahoo, symbols);
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // The key is stored, and that call answered, before any view is requested.
  ASSERT_TRUE(kova.call("set_provider_credential",
                        R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})")
                  .ok);

  // The three views at once, as the dashboard asks for them.
  kova.send(R"({"id":901,"window":"main","cmd":"get_market_overview","args":{"request":{"items":[)"
            R"({"section":"index","symbol":"SPY","label":"S&P 500","assetClass":"etf"},)"
            R"({"section":"commodity","symbol":"GLD","label":"Gold","assetClass":"etf"}]}}})");
  // Sending does not wait for an answer, so all three commands are under way together. Their ids
  // are what answer_of looks for.
  kova.send(R"({"id":902,"window":"main","cmd":"get_forex_matrix","args":{}})");
  kova.send(R"({"id":903,"window":"main","cmd":"get_sector_rotation","args":{}})");
  std::vector<std::string> seen;

  auto overview = answer_of(kova, 901, seen);
  ASSERT_TRUE(overview) << kova.err();
  // A refused command has no "ok" member; the whole answer is printed in that case.
  ASSERT_TRUE(overview->find("ok")) << json::to_json(*overview);
  // Refers into the parsed answer, so `overview` must outlive the loop.
  const auto& items = overview->find("ok")->find("items")->as_array();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    SCOPED_TRACE(item.find("symbol")->as_string());
    EXPECT_EQ(item.find("state")->as_string(), "ready");
    EXPECT_EQ(item.find("quote")->find("provider")->as_string(), "yFinance");
    // The price arrives as text and equals the close that serve_charts gave to every symbol.
    EXPECT_EQ(item.find("quote")->find("last")->find("value")->as_string(), "1.25");
  }

  auto forex = answer_of(kova, 902, seen);
  ASSERT_TRUE(forex) << kova.err();
  ASSERT_TRUE(forex->find("ok")) << json::to_json(*forex);
  const auto& legs = forex->find("ok")->find("legs")->as_array();
  // A pair that could not be priced would still have to appear as a leg; the state check below is
  // what shows that each one was priced.
  ASSERT_EQ(legs.size(), 12u);
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.find("currency")->as_string());
    EXPECT_EQ(leg.find("state")->as_string(), "ready");
    EXPECT_EQ(leg.find("quote")->find("provider")->as_string(), "yFinance");
  }

  auto sectors = answer_of(kova, 903, seen);
  ASSERT_TRUE(sectors) << kova.err();
  ASSERT_TRUE(sectors->find("ok")) << json::to_json(*sectors);
  const auto& rows = sectors->find("ok")->find("sectors")->as_array();
  ASSERT_EQ(rows.size(), 11u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.find("ticker")->as_string());
    EXPECT_EQ(row.find("state")->as_string(), "ready");
    EXPECT_EQ(row.find("quote")->find("provider")->as_string(), "yFinance");
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
